#!/usr/bin/env bash
# Builds the libFuzzer targets with clang 19 in build-fuzz/ and runs each for
# a bounded time on a scratch copy of its seed corpus (fuzz/corpus/ is never
# changed). Exits non-zero on any finding; the crashing inputs are kept.
#   scripts/fuzz.sh              every target, 30 s each
#   scripts/fuzz.sh 10           every target, 10 s each
#   scripts/fuzz.sh 60 frame_reader auth_service
# Targets: request_decode reply_decode frame_reader netlist_loader auth_service.
set -euo pipefail
cd "$(dirname "$0")/.."
root=$PWD
seconds=${1:-30}
shift || true
targets=("$@")
if ((${#targets[@]} == 0)); then
  targets=(request_decode reply_decode frame_reader netlist_loader auth_service)
fi

bash scripts/setup.sh
missing=()
for p in clang-19 libclang-rt-19-dev; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi

build=$root/build-fuzz
cmake -S . -B "$build" -G Ninja -DCMAKE_CXX_COMPILER=clang++-19 -DCMAKE_BUILD_TYPE=RelWithDebInfo \
  -DNORVANE_FUZZ=ON -DNORVANE_TESTS=OFF -DNORVANE_BENCH=OFF -DNORVANE_WERROR=ON >/dev/null
cmake --build "$build" --target norvane_fuzz

scratch=$(mktemp -d "${TMPDIR:-/tmp}/norvane-fuzz.XXXXXX")
export ASAN_OPTIONS=detect_leaks=1:allocator_may_return_null=0
export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1

declare -A max_len=([request_decode]=4096 [reply_decode]=8192 [frame_reader]=8192
                    [netlist_loader]=8192 [auth_service]=1024)
failed=()
summary=()
for t in "${targets[@]}"; do
  binary=$build/fuzz/${t}_fuzz
  [[ -x $binary ]] || { echo "unknown fuzz target: $t" >&2; exit 2; }
  mkdir -p "$scratch/$t/corpus" "$scratch/$t/artifacts"
  cp -r "$root/fuzz/corpus/$t/." "$scratch/$t/corpus/"
  extra=()
  [[ $t == netlist_loader ]] && extra+=(-dict="$root/fuzz/netlist.dict")
  echo "== $t: ${seconds}s"
  status=0
  (cd "$scratch/$t" && "$binary" -max_total_time="$seconds" -timeout=20 -rss_limit_mb=2048 \
      -max_len="${max_len[$t]:-4096}" -print_final_stats=1 -artifact_prefix="$scratch/$t/artifacts/" \
      "${extra[@]}" corpus >"$scratch/$t/log" 2>&1) || status=$?
  execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$scratch/$t/log")
  rate=$(sed -n 's/^stat::average_exec_per_sec: *//p' "$scratch/$t/log")
  # Slow units are noted by libFuzzer but are no finding by themselves.
  found=$(find "$scratch/$t/artifacts" -type f ! -name "slow-unit-*" | wc -l)
  if ((status != 0 || found > 0)); then
    failed+=("$t")
    grep -E 'ERROR|SUMMARY|fuzz check failed|Test unit written' "$scratch/$t/log" >&2 || tail -20 "$scratch/$t/log" >&2
  fi
  summary+=("$(printf '%-16s %10s execs %8s execs/s  %s' "$t" "${execs:-?}" "${rate:-?}" \
    "$( ((status != 0 || found > 0)) && echo FINDING || echo ok)")")
done

echo "== summary (${seconds}s per target)"
printf '%s\n' "${summary[@]}"
if ((${#failed[@]})); then
  echo "findings in: ${failed[*]}; inputs and logs kept in $scratch" >&2
  exit 1
fi
rm -rf "$scratch"
