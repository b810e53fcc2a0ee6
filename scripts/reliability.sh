#!/usr/bin/env bash
# Reliability with short settings, for CI: the hostile-peer test (attacks on
# a real verifier under `ulimit -n 1024` while honest clients authenticate)
# against the Release and the sanitizer build, then the load test on both.
#   scripts/reliability.sh [K] [T]     load-test settings, default 4 clients for 5 s
#   RELEASE_DIR=dir ASAN_DIR=dir       build trees (default build-release, build-asan)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh

export RELEASE_DIR=${RELEASE_DIR:-build-release} ASAN_DIR=${ASAN_DIR:-build-asan}
cmake -S . -B "$RELEASE_DIR" -G Ninja -DNORVANE_WERROR=ON -DCMAKE_BUILD_TYPE=Release \
  -DNORVANE_BENCH=OFF >/dev/null
cmake -S . -B "$ASAN_DIR" -G Ninja -DNORVANE_WERROR=ON -DNORVANE_SANITIZE=ON -DNORVANE_BENCH=OFF \
  -DCMAKE_BUILD_TYPE=Debug >/dev/null
export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
for dir in "$RELEASE_DIR" "$ASAN_DIR"; do
  cmake --build "$dir" --target norvane norvane-hostile >"$dir/reliability-build.log" ||
    { tail -50 "$dir/reliability-build.log" >&2; exit 1; }
  echo "== hostile peers: $dir"
  ctest --test-dir "$dir" -R '^hostile_peers$' --output-on-failure
done
echo "== load"
bash scripts/load_test.sh "${1:-4}" "${2:-5}"
