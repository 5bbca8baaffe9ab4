#!/usr/bin/env bash
# The whole test suite: both release profiles and a sanitizer build, every CTest test in each,
# warnings as errors; the AVX2 build also builds the benchmarks (not run here); then the fuzz run.
# Each build's CTest log is native_vurn/build_<name>/ctest.log, so runs in other clones never
# collide. Exits non-zero when any build or test fails; ends with ctest's summary line.
# At the end it prints the wall and CPU seconds of every phase in one table, and each build's ten slowest
# tests, so a phase or a test that grows shows in every run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The phases run so far: name, wall seconds and result, for the closing table.
phase_names=()
phase_seconds=()
phase_cpu=()
phase_results=()
# The CPU seconds (user and system) of every process this shell has waited for so far, in
# hundredths: the kernel adds a process's time, and its waited-for children's, when it is waited for.
ticks=$(getconf CLK_TCK 2>/dev/null || echo 100)
waited_cpu() { awk -v t="$ticks" '{ print int(($16 + $17) * 100 / t) }' /proc/$$/stat; }
# Runs "$@" as the phase named $1 and records its wall and CPU seconds; returns the command's status.
phase() {
  local name=$1 start=$SECONDS cpu_start rc
  cpu_start=$(waited_cpu)
  shift
  "$@"
  rc=$?
  phase_names+=("$name")
  phase_seconds+=($((SECONDS - start)))
  phase_cpu+=($(( ($(waited_cpu) - cpu_start + 50) / 100 )))
  if [ $rc -eq 0 ]; then phase_results+=(ok); else phase_results+=(failed); fi
  return $rc
}

phase install "$root/scripts/install_deps.sh" || exit 1
# Scratch files (the suites' folders, the compiler's intermediates, the studies' spool files) go to
# a private folder in memory where there is one: the suites create, flush and remove many small
# files, and a flush costs a disk milliseconds and tmpfs nothing. The program flushes as it always
# does; only where the tests put their files moves. The folder goes when the run ends.
# A small one (a container's is often 64 MiB) is passed over: the suites need some 2 GiB at once.
scratch_top=/dev/shm
shm_free_kib=$(df -Pk "$scratch_top" 2>/dev/null | awk 'NR == 2 {print $4}')
{ [ -d "$scratch_top" ] && [ -w "$scratch_top" ] && [ "${shm_free_kib:-0}" -ge $((4 * 1024 * 1024)) ]; } ||
  scratch_top=${TMPDIR:-/tmp}
scratch=$(mktemp -d "$scratch_top/vurn-test.XXXXXX") || exit 1
# The tests that act as a second user reach their folders inside it; mktemp made it for its
# owner alone, which they cannot pass through.
chmod 711 "$scratch" || exit 1
trap 'chmod -R u+rwx "$scratch" 2>/dev/null; rm -rf "$scratch"' EXIT
export TMPDIR="$scratch"
status=0
builds=(asan scalar avx2)
build_tree() {
  local b=$1 options=(--werror)
  [ "$b" = avx2 ] && options+=(--bench)
  "$root/scripts/build.sh" "${options[@]}" "$b"
}
run_tests() {
  local b=$1 log="$root/native_vurn/build_$1/ctest.log" rc
  (cd "$root/native_vurn/build_$b" && ctest -j "$(nproc)" --timeout 900 --output-on-failure) > "$log" 2>&1
  rc=$?
  grep -E "tests passed|tests failed|The following tests|Failed|\*\*\*" "$log" | tail -40
  [ $rc -eq 0 ] || tail -200 "$log"
  return $rc
}
for b in "${builds[@]}"; do
  echo "=== build $b"
  if ! phase "build $b" build_tree "$b"; then
    echo "build $b failed"
    status=1
    continue
  fi
  echo "=== tests $b"
  phase "tests $b" run_tests "$b" || status=1
done
# The golden chain on the committed fixture, run as a user would: from the repository top, where
# the default oracle plan and the reference decoder's relative path resolve.
echo "=== golden chain"
golden_chain() {
  local golden_out="$root/native_vurn/build_avx2/golden_chain" study rc=0
  rm -rf "$golden_out"
  for study in run-ci-fast run-native-phases; do
    if (cd "$root" && native_vurn/build_avx2/vurn-native "--$study" --input experiments/06_vurn_archive/fixture \
          --output "$golden_out/$study") > "$golden_out.$study.log" 2>&1; then
      echo "$study passed"
    else
      echo "$study failed"
      tail -40 "$golden_out.$study.log"
      rc=1
    fi
  done
  return $rc
}
phase "golden chain" golden_chain || status=1
# The long studies, side by side, each in its own output folder under build_avx2/long_studies:
# CI-full (golden, P5/P6, P6D+P7A, P7B small-files, real-like and solid), P9C (CI-fast, the
# auto-mixed study and its own checks), P8A, and the research chain: P13 (which runs P12, P11,
# P10, P9C, P9 and CI-fast before it), the release candidate and the release package in one
# process, then every study from P15A to P22 in a second one on the same folder, in the study
# table's order. Each job's wall time is printed; a failed one prints the tail of its log.
echo "=== long studies"
studies_out="$root/native_vurn/build_avx2/long_studies"
fixture=experiments/06_vurn_archive/fixture
rm -rf "$studies_out"
mkdir -p "$studies_out"
vurn() { (cd "$root" && exec native_vurn/build_avx2/vurn-native "$@"); }
research_chain() {
  local out="$studies_out/research-chain"
  vurn --run-p13-product-polish --run-p14-release-candidate --run-p14-release-package \
       --input "$fixture" --output "$out" || return 1
  vurn --run-p15a-size-attribution --run-p15b-real-beta-smoke --run-p15r-refactor \
       --run-p16a-metadata-compaction --run-p16b-payload-partition --run-p16r2-refactor \
       --run-p17a-metadata-writer --run-p17b-solid-ordering-diagnostics \
       --run-p17c-beta-experimental --run-p17r-path-safety-refactor \
       --run-p18r-container-refactor --run-p19r-index-inspect-refactor \
       --run-p20a-deep-metadata-attribution --run-p20b-metadata-layout-simulator \
       --run-p20c-physical-writer-candidate --run-p20d-experimental-beta \
       --run-p20r-refactor --run-p22-payload-preconditioners --output "$out"
}
long_studies=(run-ci-full run-p9c-inspect-extract run-p8a-solid-backend research-chain)
run_long_studies() {
  local pids=() study i rc=0
  for study in "${long_studies[@]}"; do
    (
      start=$(date +%s)
      if [ "$study" = research-chain ]; then
        research_chain
      else
        vurn "--$study" --input "$fixture" --output "$studies_out/$study"
      fi > "$studies_out/$study.log" 2>&1
      rc=$?
      echo "$(( $(date +%s) - start ))" > "$studies_out/$study.seconds"
      exit $rc
    ) &
    pids+=($!)
  done
  for i in "${!long_studies[@]}"; do
    study=${long_studies[$i]}
    if wait "${pids[$i]}"; then
      echo "$study passed in $(cat "$studies_out/$study.seconds") s"
    else
      echo "$study failed after $(cat "$studies_out/$study.seconds" 2>/dev/null || echo '?') s"
      tail -40 "$studies_out/$study.log"
      rc=1
    fi
  done
  return $rc
}
phase "long studies" run_long_studies || status=1
echo "=== fuzz"
phase fuzz "$root/scripts/fuzz.sh" || status=1

# The closing table: each phase's wall seconds, and for each build's tests the seconds its tests
# took one by one, summed (they run side by side, so the sum is the work, the wall time its share).
# ctest prints one line per test, "<i>/<n> Test #<k>: <name> ....   Passed   <s> sec".
test_seconds() {
  awk '/ Test +#[0-9]+: / && $NF == "sec" {
         for (i = 1; i < NF; i++) if ($i ~ /^#[0-9]+:$/) { print $(NF - 1), $(i + 1); break }
       }' "$root/native_vurn/build_$1/ctest.log" 2>/dev/null
}
echo "=== seconds per phase"
printf '%-16s %8s %8s  %s\n' phase seconds cpu result
total=0
total_cpu=0
for i in "${!phase_names[@]}"; do
  name=${phase_names[$i]}
  summed=""
  case "$name" in
    "tests "*) summed=$(test_seconds "${name#tests }" | awk '{ s += $1 } END { if (NR) printf "  (%d tests, %.0f s summed)", NR, s }') ;;
  esac
  printf '%-16s %8d %8d  %s%s\n' "$name" "${phase_seconds[$i]}" "${phase_cpu[$i]}" "${phase_results[$i]}" "$summed"
  total=$((total + phase_seconds[i]))
  total_cpu=$((total_cpu + phase_cpu[i]))
done
printf '%-16s %8d %8d\n' total "$total" "$total_cpu"
for b in "${builds[@]}"; do
  [ -f "$root/native_vurn/build_$b/ctest.log" ] || continue
  echo "=== ten slowest tests of $b (seconds)"
  test_seconds "$b" | sort -k1,1gr | head -10 | awk '{ printf "%8.1f  %s\n", $1, $2 }'
done
# The last line is ctest's summary of the release build, the suite's closing line.
grep -E "tests passed|tests failed" "$root/native_vurn/build_avx2/ctest.log" 2>/dev/null | tail -1
exit $status
