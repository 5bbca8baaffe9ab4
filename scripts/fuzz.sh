#!/usr/bin/env bash
# Bounded fuzz run: builds the libFuzzer targets of native_vurn/fuzz with clang, writes their seeds,
# and runs every target for N executions (default 20000) on a fresh copy of its seeds.
# Usage: scripts/fuzz.sh [runs_per_target]. Prints one line per target; exits non-zero on any
# crash, leak, timeout or out-of-memory. Installs nothing (scripts/install_deps.sh does).
set -uo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
runs=${1:-20000}
case "$runs" in
  ''|*[!0-9]*) echo "usage: $0 [runs_per_target]" >&2; exit 2 ;;
esac
src="$root/native_vurn/fuzz"
build="$root/native_vurn/build_fuzz"

"$root/scripts/build.sh" fuzz || { echo "fuzz build failed"; exit 1; }

export UBSAN_OPTIONS=print_stacktrace=1:halt_on_error=1
# Every target runs under the program's memory budget (most of this), below the limits given to
# libFuzzer below: the counting allocator refuses a parse past it, so memory taken outside the
# count is what trips them.
export VURN_MEMORY_AVAILABLE=${VURN_MEMORY_AVAILABLE:-$((512 << 20))}
rm -rf "$build/artifacts" "$build/logs"
mkdir -p "$build/artifacts" "$build/logs"

# One target's run on a fresh copy of its seeds; the work corpus grows, the seeds stay as made.
run_target() {
  local target=$1 work="$build/corpus/$1" log="$build/logs/$1.log" seeds
  rm -rf "$work"
  mkdir -p "$work"
  for seeds in "$build/seeds/$target" "$src/seeds/$target"; do
    [ -d "$seeds" ] && cp "$seeds"/* "$work"/ 2>/dev/null
  done
  local dict=()
  [ -f "$src/dicts/$target.dict" ] && dict=(-dict="$src/dicts/$target.dict")
  "$build/$target" -runs="$runs" -rss_limit_mb=2048 -malloc_limit_mb=1024 -timeout=10 \
    -print_final_stats=1 -artifact_prefix="$build/artifacts/$target-" "${dict[@]}" "$work" >"$log" 2>&1
  echo $? >"$build/logs/$target.rc"
}

# The targets run side by side, as many at a time as there are cores: more at once only share the
# cores, and every switch between them costs CPU time. Their lines come out in the order the build
# names them.
mapfile -t targets <"$build/fuzz_targets.txt"
running=0
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  if [ "$running" -ge "$(nproc)" ]; then
    wait -n
    running=$((running - 1))
  fi
  run_target "$target" &
  running=$((running + 1))
done
wait

status=0
for target in "${targets[@]}"; do
  [ -n "$target" ] || continue
  log="$build/logs/$target.log"
  rc=$(cat "$build/logs/$target.rc" 2>/dev/null || echo 1)
  executed=$(sed -n 's/^stat::number_of_executed_units: *//p' "$log" | tail -1)
  seconds=$(sed -n 's/^Done [0-9]* runs in \([0-9]*\) second.*/\1/p' "$log" | tail -1)
  if [ "$rc" -eq 0 ]; then
    result=ok
  elif grep -q "libFuzzer: out-of-memory\|malloc(.*) exceeds limit" "$log"; then
    result=oom
  elif grep -q "libFuzzer: timeout" "$log"; then
    result=timeout
  elif grep -q "LeakSanitizer" "$log"; then
    result=leak
  else
    result=crash
  fi
  printf 'fuzz %-24s executions=%-9s seconds=%-5s result=%s\n' "$target" "${executed:-?}" "${seconds:-?}" "$result"
  if [ "$result" != ok ]; then
    status=1
    tail -40 "$log"
    echo "log: $log; reproducer: $(ls "$build/artifacts/$target-"* 2>/dev/null | head -1)"
  fi
done
exit $status
