#!/usr/bin/env bash
# Configures and builds one or more build trees: avx2, scalar, asan, bench (default: avx2 scalar).
# --program builds only the program (target vurn-native), not the test and fuzz binaries.
# Stops with a non-zero exit code at the first configure or compile that fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
jobs=$(nproc)
builds=()
targets=()
for argument in "$@"; do
  case "$argument" in
    --program) targets=(--target vurn-native) ;;
    *) builds+=("$argument") ;;
  esac
done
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
  # The progress lines are dropped; the pipeline's status is the compiler's (pipefail), never
  # that of the filter, which fails when it has nothing left to print.
  if ! cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | { grep -vE '^\[ *[0-9]+%\]|^Consolidate|^-- ' || true; }; then
    echo "build $b failed" >&2
    exit 1
  fi
done
