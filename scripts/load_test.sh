#!/usr/bin/env bash
# Load test on loopback: K honest `norvane auth` clients authenticate back to
# back for T seconds against one `norvane verify`, once with the verifier
# built in Release and once built with AddressSanitizer + UBSan (the clients
# run the Release program in both). Reports per
# build authentications per second, p50/p99/max latency of a whole `auth`
# run (process start to exit), failures (must be zero), the verifier's CPU
# time per authentication and its peak resident memory.
#
#   scripts/load_test.sh [K] [T]       defaults: K = 8 clients, T = 10 s
#   BUILDS="release asan"              which builds to run (default both)
#   RELEASE_DIR=dir ASAN_DIR=dir       build trees (default build-release, build-asan)
#
# Builds only the `norvane` and `norvane-hostile` targets, in the Release tree
# and in the sanitizer tree (the one scripts/test.sh --sanitize uses).
set -euo pipefail
cd "$(dirname "$0")/.."

clients=${1:-8}
seconds=${2:-10}
[[ "$clients" =~ ^[1-9][0-9]*$ && "$clients" -le 256 ]] || { echo "load_test: K must be 1..256" >&2; exit 2; }
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$seconds" -le 600 ]] || { echo "load_test: T must be 1..600 seconds" >&2; exit 2; }

build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --target norvane norvane-hostile >"$dir/reliability-build.log" ||
    { tail -50 "$dir/reliability-build.log" >&2; exit 1; }
}

export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
status=0
for build in ${BUILDS:-release asan}; do
  case "$build" in
    release) dir=${RELEASE_DIR:-build-release}
             flags=(-DCMAKE_BUILD_TYPE=Release -DNORVANE_BENCH=OFF -DNORVANE_WERROR=ON) ;;
    asan) dir=${ASAN_DIR:-build-asan}
          flags=(-DNORVANE_SANITIZE=ON -DNORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DNORVANE_WERROR=ON) ;;
    *) echo "load_test: unknown build '$build' (release or asan)" >&2; exit 2 ;;
  esac
  build_tree "$dir" "${flags[@]}"
  echo "== verifier: $build ($dir)"
  # The clients run the Release program when there is one, so that the
  # figures are the verifier's.
  auth=$dir/norvane
  [[ -x "${RELEASE_DIR:-build-release}/norvane" ]] && auth=${RELEASE_DIR:-build-release}/norvane
  "$dir/tests/hostile/norvane-hostile" load --binary "$dir/norvane" --auth-binary "$auth" \
      --clients "$clients" --seconds "$seconds" || status=1
done
exit "$status"
