#!/usr/bin/env bash
# Load test on loopback: K concurrent `norvane auth` clients, each running
# authentications back to back for DURATION seconds, against 1 verifier, then
# against 2 and 4 verifier processes sharing one port through SO_REUSEPORT.
# Reports per phase: authentications per second, p50/p99 latency of a whole
# `auth` run (process start to exit), and the verifiers' CPU time (user +
# system) per authentication.
#
#   scripts/load.sh [K] [DURATION] [VERIFIER_COUNTS...]
#   defaults: K = 8, DURATION = 4, counts 1 2 4; BUILD=dir picks the build
#   (default build/, built here if norvane is missing there)
set -euo pipefail
cd "$(dirname "$0")/.."

clients=${1:-8}
duration=${2:-4}
shift $(( $# < 2 ? $# : 2 ))
counts=("$@")
((${#counts[@]})) || counts=(1 2 4)
[[ "$clients" =~ ^[1-9][0-9]*$ && "$clients" -le 256 ]] || { echo "load: K must be 1..256" >&2; exit 2; }
[[ "$duration" =~ ^[1-9][0-9]*$ && "$duration" -le 600 ]] || { echo "load: DURATION must be 1..600 s" >&2; exit 2; }

build=${BUILD:-build}
bin=$build/norvane
if [[ ! -x "$bin" ]]; then
  cmake -S . -B "$build" -G Ninja -DNORVANE_WERROR=ON >/dev/null
  cmake --build "$build" --target norvane >/dev/null
fi
netlist=examples/equality256.v
secret='load-test secret of 32 bytes....'
ticks=$(getconf CLK_TCK)
work=$(mktemp -d)
verifiers=()
stop_verifiers() {
  for pid in "${verifiers[@]}"; do kill "$pid" 2>/dev/null || true; done
  for pid in "${verifiers[@]}"; do wait "$pid" 2>/dev/null || true; done
  verifiers=()
}
trap 'stop_verifiers; rm -rf "$work"' EXIT

listeners() { ss -Htln "sport = :$1" | wc -l; }
free_port() {
  local p
  for _ in $(seq 100); do
    p=$((32768 + RANDOM % 28000))
    if (($(listeners "$p") == 0)); then echo "$p"; return; fi
  done
  echo "load: no free port found" >&2; exit 1
}
now_us() { local t=${EPOCHREALTIME//[!0-9]/}; echo "$((10#$t))"; }
# utime + stime of a process, in clock ticks.
cpu_ticks() { awk '{ sub(/^.*\) /, ""); print $12 + $13 }' "/proc/$1/stat"; }

# One client: authentications back to back until `end` (µs); one line per
# run: "ok" or "fail", and its latency in µs.
client() {
  local addr=$1 end=$2 out=$3 t0 t1 verdict
  while (( $(now_us) < end )); do
    t0=$(now_us)
    if "$bin" auth -n "$netlist" -s "$secret" -v "$addr" 2>/dev/null | grep -q 'INFO authentication successful'; then
      verdict=ok
    else
      verdict=fail
    fi
    t1=$(now_us)
    echo "$verdict $((t1 - t0))" >>"$out"
  done
}

printf '%-10s %4s %8s %8s %10s %10s %10s %14s\n' \
  verifiers K auths failed 'auth/s' 'p50 ms' 'p99 ms' 'verifier CPU ms/auth'
for n in "${counts[@]}"; do
  port=$(free_port)
  addr="127.0.0.1:$port"
  for _ in $(seq "$n"); do
    "$bin" verify -n "$netlist" -s "$secret" -l "$addr" &
    verifiers+=($!)
  done
  for _ in $(seq 200); do
    (($(listeners "$port") >= n)) && break
    sleep 0.05
  done
  (($(listeners "$port") >= n)) || { echo "load: $n verifiers did not all start" >&2; exit 1; }

  cpu_before=0
  for pid in "${verifiers[@]}"; do cpu_before=$((cpu_before + $(cpu_ticks "$pid"))); done
  start=$(now_us)
  end=$((start + duration * 1000000))
  pids=()
  for i in $(seq "$clients"); do
    client "$addr" "$end" "$work/client-$n-$i" &
    pids+=($!)
  done
  wait "${pids[@]}"
  elapsed=$(($(now_us) - start))
  cpu_after=0
  for pid in "${verifiers[@]}"; do cpu_after=$((cpu_after + $(cpu_ticks "$pid"))); done
  stop_verifiers

  cat "$work"/client-"$n"-* | sort -k2,2n | awk -v elapsed="$elapsed" -v cpu=$((cpu_after - cpu_before)) \
      -v ticks="$ticks" -v n="$n" -v k="$clients" '
    $1 == "ok" { lat[ok++] = $2 } $1 != "ok" { failed++ }
    END {
      if (ok == 0) { printf "%-10s %4s %8d %8d %10s\n", n, k, 0, failed, "-"; exit }
      p50 = lat[int((ok - 1) * 0.50)]; p99 = lat[int((ok - 1) * 0.99)]
      printf "%-10s %4s %8d %8d %10.1f %10.1f %10.1f %14.2f\n", n, k, ok, failed + 0,
             ok / (elapsed / 1e6), p50 / 1000, p99 / 1000, cpu / ticks * 1000 / ok
    }'
done
