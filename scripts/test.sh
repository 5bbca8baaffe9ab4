#!/usr/bin/env bash
# The whole test suite: both release profiles and a sanitizer build, every CTest test in each.
# Exits non-zero when any build or test fails; ends with ctest's summary line.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh" || exit 1
status=0
for b in asan scalar avx2; do
  echo "=== build $b"
  if ! "$root/scripts/build.sh" "$b"; then
    echo "build $b failed"
    status=1
    continue
  fi
  echo "=== tests $b"
  (cd "$root/native_vurn/build_$b" && ctest -j "$(nproc)" --timeout 900 --output-on-failure) > "/tmp/vurn_ctest_$b.log" 2>&1
  rc=$?
  grep -E "tests passed|tests failed|The following tests|Failed|\*\*\*" "/tmp/vurn_ctest_$b.log" | tail -40
  if [ $rc -ne 0 ]; then
    status=1
    tail -200 "/tmp/vurn_ctest_$b.log"
  fi
done
# The golden chain on the committed fixture, run as a user would: from the repository top, where
# the default oracle plan and the reference decoder's relative path resolve.
echo "=== golden chain"
golden_out="$root/native_vurn/build_avx2/golden_chain"
rm -rf "$golden_out"
for study in run-ci-fast run-native-phases; do
  if (cd "$root" && native_vurn/build_avx2/vurn-native "--$study" --input experiments/06_vurn_archive/fixture \
        --output "$golden_out/$study") > "/tmp/vurn_golden_$study.log" 2>&1; then
    echo "$study passed"
  else
    echo "$study failed"
    tail -40 "/tmp/vurn_golden_$study.log"
    status=1
  fi
done
echo "=== fuzz"
"$root/scripts/fuzz.sh" || status=1
# The last line is ctest's summary of the release build, the suite's closing line.
grep -E "tests passed|tests failed" "/tmp/vurn_ctest_avx2.log" | tail -1
exit $status
