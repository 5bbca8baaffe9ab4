#!/usr/bin/env bash
# The whole test suite, warnings as errors: every CTest test in the sanitizer build and in the AVX2
# build (which also builds the benchmarks, not run here); in the scalar build the program and the
# tests of what differs between the two release profiles (the planner's, whose units hold the
# vector kernels, and a cross-check that the two profiles' programs write the same archives and
# plans on the standard corpora); the golden chain and the long studies; and the fuzz run.
# The phases run one after the other, each with one job per core: the four builds, then each
# build's tests, the golden chain, the long studies and the fuzz runs. Phases side by side keep
# more processes runnable than there are cores, and every switch between two of them costs the
# caches and the address translations each had built up: measured side by side on two cores each,
# the same work took an eighth more CPU time that way, and longer.
# Each build's CTest log is native_vurn/build_<name>/ctest.log, so runs in other clones never
# collide. Exits non-zero when any build or test fails; ends with ctest's summary line.
# At the end it prints the wall and CPU seconds of every phase in one table, and each build's ten
# slowest tests, so a phase or a test that grows shows in every run.
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)

# The phases run so far: name, start (seconds into the run), wall and CPU seconds and result, for
# the closing table.
phase_names=()
phase_starts=()
phase_seconds=()
phase_cpu=()
phase_results=()
# The CPU seconds (user and system) of every process the shell $1 has waited for so far, in
# hundredths: the kernel adds a process's time, and its waited-for children's, to its parent when
# the parent waits for it.
ticks=$(getconf CLK_TCK 2>/dev/null || echo 100)
waited_cpu() { awk -v t="$ticks" '{ print int(($16 + $17) * 100 / t) }' "/proc/$1/stat"; }
record_phase() {
  phase_names+=("$1")
  phase_starts+=("$2")
  phase_seconds+=("$3")
  phase_cpu+=("$4")
  if [ "$5" -eq 0 ]; then phase_results+=(ok); else phase_results+=(failed); fi
}
# Runs "$@" in a shell of its own that writes "<status> <wall seconds> <CPU seconds>" to the file
# $1, and exits with the command's status. Its own shell counts its CPU, so the figure holds the
# phase's processes and nothing else.
measured() {
  local file=$1
  shift
  (
    me=$BASHPID
    start=$SECONDS
    cpu_start=$(waited_cpu "$me")
    "$@"
    rc=$?
    echo "$rc $((SECONDS - start)) $(( ($(waited_cpu "$me") - cpu_start + 50) / 100 ))" > "$file"
    exit $rc
  )
}
# Records the phase named $1, started at $2, from the file $3 that measured() wrote.
record_measured() {
  local rc seconds cpu
  read -r rc seconds cpu < "$3" || { rc=1; seconds=$((SECONDS - $2)); cpu=0; }
  record_phase "$1" "$2" "$seconds" "$cpu" "$rc"
  return "$rc"
}
# Runs "$@" as the phase named $1 and records its wall and CPU seconds; returns the command's status.
phase() {
  local name=$1 start=$SECONDS
  shift
  measured "$rows/phase" "$@"
  record_measured "$name" "$start" "$rows/phase"
}

# The phases' measurements, until the scratch folder below is made.
rows=$(mktemp -d) || exit 1
phase install "$root/scripts/install_deps.sh" || { rm -rf "$rows"; exit 1; }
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
rm -rf "$rows"
rows=$(mktemp -d "$scratch/rows.XXXXXX") || exit 1
status=0
builds=(asan avx2 scalar)
# The sanitizer and fuzz builds share no compiled object with another build, so they go without
# the compiler cache, which would only add its own work to every compile of a fresh tree; the AVX2
# build fills the cache the scalar build reads, which builds only what its tests run. Each build's
# output is in native_vurn/build_<name>/build.log; a failed one prints its tail.
build_tree() {
  local b=$1 options=(--werror)
  [ "$b" = avx2 ] && options+=(--bench)
  [ "$b" = scalar ] && options+=(--profile-tests)
  if [ "$b" = asan ] || [ "$b" = fuzz ]; then
    CCACHE_DISABLE=1 "$root/scripts/build.sh" "${options[@]}" "$b"
  else
    "$root/scripts/build.sh" "${options[@]}" "$b"
  fi
}
logged_build() {
  local log="$root/native_vurn/build_$1/build.log"
  mkdir -p "$root/native_vurn/build_$1"
  build_tree "$1" > "$log" 2>&1 && return 0
  echo "build $1 failed"
  tail -60 "$log"
  return 1
}
run_tests() {
  local b=$1 log="$root/native_vurn/build_$1/ctest.log" rc selection=()
  # The scalar build runs the tests of what differs between the profiles; the AVX2 build runs
  # every other test once more, so each release-build test runs in one of them.
  # The attacks on the long studies' names (label long-study) run in the long-studies phase.
  [ "$b" = scalar ] && selection=(-L profile)
  [ "$b" = scalar ] || selection=(-LE long-study)
  (cd "$root/native_vurn/build_$b" && ctest -j "$(nproc)" --timeout 900 --output-on-failure "${selection[@]}") \
    > "$log" 2>&1
  rc=$?
  grep -E "tests passed|tests failed|The following tests|Failed|\*\*\*" "$log" | tail -40
  [ $rc -eq 0 ] || tail -200 "$log"
  return $rc
}

# The golden chain on the committed fixture, run as a user would: from the repository top, where
# the default oracle plan and the reference decoder's relative path resolve.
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
# The long studies, in two lanes (see run_long_studies), each in its own output folder under
# build_avx2/long_studies: CI-full (golden, P5/P6, P6D+P7A, P7B small-files, real-like and solid),
# P9C (CI-fast, the auto-mixed study and its own checks), P8A, and the research chain: P13 (which
# runs P12, P11, P10, P9C, P9 and CI-fast before it), the release candidate and the release
# package in one process, then every study from P15A to P22 in a second one on the same folder,
# in the study table's order. Each study that passes is then attacked at every name its clean run
# left (the release build's test_long_studies, given this folder): a link at every file name, a
# folder of the owner's holding a third user's files at every folder name. A study's output is
# <study>/user/out, two folders below its own folder, so what it makes beside the output (the
# bundle writer's self-check copies) is in that folder too; the test puts the clean run aside
# there as <study>.clean. Each job's wall time is printed; a failed one prints the tail of its log.
studies_out="$root/native_vurn/build_avx2/long_studies"
fixture=experiments/06_vurn_archive/fixture
vurn() { (cd "$root" && exec native_vurn/build_avx2/vurn-native "$@"); }
study_output() { echo "$studies_out/$1/user/out"; }
research_chain() {
  local out
  out=$(study_output research-chain)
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
# Runs the long study $1 and then the attack on its names; leaves its status in <study>.rc, its
# seconds and the attack's in <study>.seconds and <study>.names.seconds, and <study>.failed when
# the study passed and the attack failed.
long_study() {
  local study=$1 start rc
  start=$(date +%s)
  mkdir -p "$(study_output "$study")"
  if [ "$study" = research-chain ]; then
    # The release package it makes holds both release builds' programs.
    if [ "${built[scalar]}" -eq 1 ]; then research_chain; else echo "not run: the scalar build failed"; false; fi
  else
    vurn "--$study" --input "$fixture" --output "$(study_output "$study")"
  fi > "$studies_out/$study.log" 2>&1
  rc=$?
  echo "$(( $(date +%s) - start ))" > "$studies_out/$study.seconds"
  if [ $rc -eq 0 ]; then
    start=$(date +%s)
    VURN_CLEAN_LONG_STUDIES="$studies_out" "$root/native_vurn/build_avx2/test_long_studies" \
      --gtest_filter="LongStudies/LongStudyNames.*/${study//-/}" > "$studies_out/$study.names.log" 2>&1
    rc=$?
    echo "$(( $(date +%s) - start ))" > "$studies_out/$study.names.seconds"
    [ $rc -eq 0 ] || echo "names" > "$studies_out/$study.failed"
  fi
  echo "$rc" > "$studies_out/$study.rc"
}
# Two lanes: CI-full, the longest, in one; the other three one after the other in the second,
# which takes about as long. Each study's program works on every core it may run on.
run_long_studies() {
  local study lane rc=0 study_rc
  rm -rf "$studies_out"
  mkdir -p "$studies_out"
  long_study "${long_studies[0]}" &
  lane=$!
  for study in "${long_studies[@]:1}"; do long_study "$study"; done
  wait "$lane"
  for study in "${long_studies[@]}"; do
    read -r study_rc < "$studies_out/$study.rc" 2>/dev/null || study_rc=1
    if [ "$study_rc" -eq 0 ]; then
      echo "$study passed in $(cat "$studies_out/$study.seconds") s, its names attacked in $(cat "$studies_out/$study.names.seconds") s"
    elif [ -f "$studies_out/$study.failed" ]; then
      echo "$study passed in $(cat "$studies_out/$study.seconds") s, but an attack on its names failed"
      grep -vE "^\[ +(RUN|OK) +\]" "$studies_out/$study.names.log" | tail -60
      rc=1
    else
      echo "$study failed after $(cat "$studies_out/$study.seconds" 2>/dev/null || echo '?') s"
      tail -40 "$studies_out/$study.log"
      rc=1
    fi
  done
  return $rc
}

# The builds: the two every test runs in, then the scalar build (it takes the AVX2 build's objects
# from the compiler cache, and the AVX2 build's program is what its cross-check compares with),
# then the fuzz targets' (clang, a tree of its own).
declare -A built=()
for b in asan avx2 scalar fuzz; do
  echo "=== build $b (log: native_vurn/build_$b/build.log)"
  built[$b]=0
  phase "build $b" logged_build "$b" && built[$b]=1
  [ "${built[$b]}" -eq 1 ] || status=1
done
for b in "${builds[@]}"; do
  echo "=== tests $b"
  if [ "${built[$b]}" -eq 1 ]; then
    phase "tests $b" run_tests "$b" || status=1
  else
    echo "not run: the $b build failed"
  fi
done
# The golden chain, the long studies and the attacks on their names run the AVX2 build's program.
for step in "golden chain" "long studies"; do
  echo "=== $step"
  if [ "${built[avx2]}" -eq 0 ]; then
    echo "not run: the AVX2 build failed"
  elif [ "$step" = "golden chain" ]; then
    phase "$step" golden_chain || status=1
  else
    phase "$step" run_long_studies || status=1
  fi
done
echo "=== fuzz"
if [ "${built[fuzz]}" -eq 1 ]; then
  phase fuzz "$root/scripts/fuzz.sh" > "$root/native_vurn/build_fuzz/fuzz.log" 2>&1 || status=1
  grep -v "^make_seeds:" "$root/native_vurn/build_fuzz/fuzz.log"
else
  echo "not run: the fuzz build failed"
fi

# The closing table: each phase's wall seconds, and for each build's tests the seconds its tests
# took one by one, summed (they run side by side, so the sum is the work, the wall time its share).
# ctest prints one line per test, "<i>/<n> Test #<k>: <name> ....   Passed   <s> sec".
test_seconds() {
  awk '/ Test +#[0-9]+: / && $NF == "sec" {
         for (i = 1; i < NF; i++) if ($i ~ /^#[0-9]+:$/) { print $(NF - 1), $(i + 1); break }
       }' "$root/native_vurn/build_$1/ctest.log" 2>/dev/null
}
echo "=== seconds per phase (start: seconds into the run)"
printf '%-16s %8s %8s %8s  %s\n' phase start seconds cpu result
total_cpu=0
for i in "${!phase_names[@]}"; do
  name=${phase_names[$i]}
  summed=""
  case "$name" in
    "tests "*) summed=$(test_seconds "${name#tests }" | awk '{ s += $1 } END { if (NR) printf "  (%d tests, %.0f s summed)", NR, s }') ;;
  esac
  printf '%-16s %8d %8d %8d  %s%s\n' "$name" "${phase_starts[$i]}" "${phase_seconds[$i]}" "${phase_cpu[$i]}" \
    "${phase_results[$i]}" "$summed"
  total_cpu=$((total_cpu + phase_cpu[i]))
done
printf '%-16s %8d %8d %8d\n' total 0 "$SECONDS" "$total_cpu"
for b in "${builds[@]}"; do
  [ -f "$root/native_vurn/build_$b/ctest.log" ] || continue
  echo "=== ten slowest tests of $b (seconds)"
  test_seconds "$b" | sort -k1,1gr | head -10 | awk '{ printf "%8.1f  %s\n", $1, $2 }'
done
# The last line is ctest's summary of the release build, the suite's closing line.
grep -E "tests passed|tests failed" "$root/native_vurn/build_avx2/ctest.log" 2>/dev/null | tail -1
exit $status
