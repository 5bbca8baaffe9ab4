#!/usr/bin/env bash
# Configures and builds one or more build trees: avx2, scalar, asan (default: avx2 scalar).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
builds=("$@")
[ ${#builds[@]} -gt 0 ] || builds=(avx2 scalar)
for b in "${builds[@]}"; do
  dir="$root/native_vurn/build_$b"
  case "$b" in
    avx2)   flags=(-DVURN_AVX2=ON) ;;
    scalar) flags=(-DVURN_AVX2=OFF) ;;
    asan)   flags=(-DVURN_AVX2=ON -DVURN_SANITIZE=ON) ;;
    bench)  flags=(-DVURN_AVX2=ON -DVURN_BENCH=ON) ;;
    *) echo "unknown build: $b" >&2; exit 2 ;;
  esac
  if [ ! -f "$dir/CMakeCache.txt" ]; then
    cmake -S "$root/native_vurn" -B "$dir" "${flags[@]}" >/dev/null
  fi
  cmake --build "$dir" -j "$jobs" 2>&1 | grep -vE '^\[ *[0-9]+%\]|^Consolidate|^-- ' || true
  test "${PIPESTATUS[0]}" -eq 0
done
