#!/usr/bin/env bash
# Installs, with apt-get, whatever the build, the tests and the studies need and is missing.
set -euo pipefail
packages=(cmake make g++ ccache libgtest-dev libgmock-dev zlib1g-dev libbenchmark-dev clang libclang-rt-14-dev p7zip-full zip unzip zstd brotli python3 time strace binutils lld)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  echo "installing: ${missing[*]}"
  export DEBIAN_FRONTEND=noninteractive
  apt-get update -qq
  apt-get install -y -qq --no-install-recommends "${missing[@]}" >/dev/null
fi
