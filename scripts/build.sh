#!/usr/bin/env bash
# Configures and builds one or more build trees by their preset in native_vurn/CMakePresets.json:
# avx2, scalar, asan, bench, fuzz (default: avx2 scalar), each in native_vurn/build_<name>.
# Options: --werror makes compiler warnings errors (as CI does); --bench also builds the
# benchmarks in the named trees; --program builds only the program (target vurn-native).
# Both are kept by the tree for later builds. --profile-tests builds only the program and the
# test programs of what differs between the release profiles (target vurn_profile_tests: what the
# scalar build's run in scripts/test.sh needs).
# Parallel jobs: $CMAKE_BUILD_PARALLEL_LEVEL, else every core. Exits non-zero when a build fails.
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
src="$root/native_vurn"
jobs=${CMAKE_BUILD_PARALLEL_LEVEL:-$(nproc)}
extra=()
targets=()
builds=()
for arg in "$@"; do
  case "$arg" in
    --werror) extra+=(-DVURN_WERROR=ON) ;;
    --bench)  extra+=(-DVURN_BENCH=ON) ;;
    --program) targets=(--target vurn-native) ;;
    --profile-tests) targets=(--target vurn_profile_tests) ;;
    avx2|scalar|asan|bench|fuzz) builds+=("$arg") ;;
    *) echo "unknown build: $arg" >&2; exit 2 ;;
  esac
done
[ ${#builds[@]} -gt 0 ] || builds=(avx2 scalar)
for b in "${builds[@]}"; do
  dir="$src/build_$b"
  # A tree configured from another source folder (the fuzz folder used to be a project of its
  # own) cannot be reconfigured in place: start its cache afresh, keep its other files.
  if [ -f "$dir/CMakeCache.txt" ] &&
     ! grep -qx "CMAKE_HOME_DIRECTORY:INTERNAL=$src" "$dir/CMakeCache.txt"; then
    rm -rf "$dir/CMakeCache.txt" "$dir/CMakeFiles"
  fi
  (cd "$src" && cmake --preset "$b" "${extra[@]}" >/dev/null)
  set +e
  cmake --build "$dir" -j "$jobs" "${targets[@]}" 2>&1 | grep -vE '^\[ *[0-9]+%\]|^Consolidate|^-- '
  rc=${PIPESTATUS[0]}
  set -e
  if [ "$rc" -ne 0 ]; then
    echo "build $b failed" >&2
    exit "$rc"
  fi
done
