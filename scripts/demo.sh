#!/usr/bin/env bash
# From a fresh clone to a working authentication: installs what the build
# needs, builds in build/, starts a verifier with examples/equality256.v on a
# free loopback port, then authenticates against it once with the verifier's
# secret ("authentication successful") and once with another ("authentication
# failed"), checks both verdicts and stops the verifier.
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/setup.sh
cmake -S . -B build -G Ninja -DNORVANE_WERROR=ON >/dev/null
cmake --build build --target norvane

bin=build/norvane
netlist=examples/equality256.v
secret='a demo secret of 32 bytes, ok!!!'
other_secret='another secret, also 32 bytes!!!'

# A port that nothing listens on now, from the ephemeral range.
listening() { ss -Htln "sport = :$1" | grep -q .; }
port=
for _ in $(seq 100); do
  candidate=$((32768 + RANDOM % 28000))
  if ! listening "$candidate"; then port=$candidate; break; fi
done
[[ -n "$port" ]] || { echo "demo: no free port found" >&2; exit 1; }
addr="127.0.0.1:$port"

echo "+ $bin verify -n $netlist -s <secret> -l $addr &"
"$bin" verify -n "$netlist" -s "$secret" -l "$addr" &
verifier=$!
trap 'kill "$verifier" 2>/dev/null; wait "$verifier" 2>/dev/null || true' EXIT
for _ in $(seq 200); do
  listening "$port" && break
  kill -0 "$verifier" 2>/dev/null || { echo "demo: the verifier did not start" >&2; exit 1; }
  sleep 0.05
done
listening "$port" || { echo "demo: the verifier is not listening on $addr" >&2; exit 1; }

run_auth() {
  echo "+ $bin auth -n $netlist -s <$2> -v $addr" >&2
  "$bin" auth -n "$netlist" -s "$1" -v "$addr"
}
good=$(run_auth "$secret" "the same secret"); echo "$good"
bad=$(run_auth "$other_secret" "another secret"); echo "$bad"

status=0
[[ "$good" == *" INFO authentication successful" ]] || { echo "demo: expected success" >&2; status=1; }
[[ "$bad" == *" WARN authentication failed" ]] || { echo "demo: expected failure" >&2; status=1; }
if ((status == 0)); then echo "demo: both verdicts as expected"; fi
exit "$status"
