#!/usr/bin/env bash
# Load tests on loopback: K honest `norvane auth` clients authenticate back to
# back for T seconds.
#
#   scripts/load.sh [K] [T]            defaults: K = 8 clients, T = 10 s
#     against one `norvane verify`, once built in Release and once built with
#     AddressSanitizer + UBSan (the clients run the Release program in both).
#     Reports per build authentications per second, p50/p99/max latency of a
#     whole `auth` run (process start to exit), failures (must be zero), the
#     verifier's CPU time per authentication and its peak resident memory.
#     BUILDS="release asan" picks the builds (default both).
#   scripts/load.sh K T COUNTS...      e.g. scripts/load.sh 8 4 1 2 4
#     against 1, 2, 4 ... Release verifier processes sharing one port through
#     SO_REUSEPORT, in turn. Reports per count authentications per second,
#     p50/p99 latency of a whole `auth` run and the verifiers' CPU time (user
#     + system) per authentication.
#
#   RELEASE_DIR=dir ASAN_DIR=dir       build trees (default build-release,
#                                      build-asan: the one scripts/test.sh
#                                      --sanitize uses)
# Builds only the `norvane` and `norvane-hostile` targets.
set -euo pipefail
cd "$(dirname "$0")/.."

clients=${1:-8}
seconds=${2:-10}
shift $(( $# < 2 ? $# : 2 ))
counts=("$@")
[[ "$clients" =~ ^[1-9][0-9]*$ && "$clients" -le 256 ]] || { echo "load: K must be 1..256" >&2; exit 2; }
[[ "$seconds" =~ ^[1-9][0-9]*$ && "$seconds" -le 600 ]] || { echo "load: T must be 1..600 seconds" >&2; exit 2; }
for n in "${counts[@]}"; do
  [[ "$n" =~ ^[1-9][0-9]?$ ]] || { echo "load: a verifier count must be 1..99" >&2; exit 2; }
done

release_dir=${RELEASE_DIR:-build-release}
asan_dir=${ASAN_DIR:-build-asan}
build_tree() {
  local dir=$1; shift
  cmake -S . -B "$dir" -G Ninja "$@" >/dev/null
  cmake --build "$dir" --target norvane norvane-hostile >"$dir/load-build.log" ||
    { tail -50 "$dir/load-build.log" >&2; exit 1; }
}
release_flags=(-DCMAKE_BUILD_TYPE=Release -DNORVANE_BENCH=OFF -DNORVANE_WERROR=ON)
asan_flags=(-DNORVANE_SANITIZE=ON -DNORVANE_BENCH=OFF -DCMAKE_BUILD_TYPE=Debug -DNORVANE_WERROR=ON)

# One verifier per build, through the hostile-peer program's load mode.
one_verifier() {
  export ASAN_OPTIONS=detect_leaks=1:abort_on_error=1
  export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
  local status=0 build dir
  for build in ${BUILDS:-release asan}; do
    case "$build" in
      release) dir=$release_dir; build_tree "$dir" "${release_flags[@]}" ;;
      asan) dir=$asan_dir; build_tree "$dir" "${asan_flags[@]}" ;;
      *) echo "load: unknown build '$build' (release or asan)" >&2; exit 2 ;;
    esac
    echo "== verifier: $build ($dir)"
    # The clients run the Release program when there is one, so that the
    # figures are the verifier's.
    local auth=$dir/norvane
    [[ -x "$release_dir/norvane" ]] && auth=$release_dir/norvane
    "$dir/tests/hostile/norvane-hostile" load --binary "$dir/norvane" --auth-binary "$auth" \
        --clients "$clients" --seconds "$seconds" || status=1
  done
  return "$status"
}

if ((${#counts[@]} == 0)); then
  one_verifier
  exit
fi

build_tree "$release_dir" "${release_flags[@]}"
bin=$release_dir/norvane
duration=$seconds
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
