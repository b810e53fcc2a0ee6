#!/usr/bin/env bash
# Installs every Debian package that building, testing and benchmarking need.
# Idempotent; run as root on Debian 12.
set -euo pipefail
packages=(
  build-essential g++ cmake ninja-build pkg-config
  libssl-dev openssl
  libasio-dev
  libgtest-dev libgmock-dev libbenchmark-dev
  procps iproute2
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q 'install ok installed' || missing+=("$p")
done
if ((${#missing[@]})); then
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
