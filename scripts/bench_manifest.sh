#!/usr/bin/env bash
# Large-manifest benchmark: a tree of N empty files in F folders (default 1,000,000 in 1,000),
# packed once with --pack-folder (default profile), then --list, --verify --verify=safe and
# --extract of that archive, each under /usr/bin/time -v. Prints the median wall time, CPU time
# (user + system) and peak resident memory of each. The tree and the archive are kept under
# $BENCH_DIR between runs (delete them to rebuild); every build writes the same archive bytes.
#
#   scripts/bench_manifest.sh                      # 1,000,000 files, 1 run
#   FILES=100000 FOLDERS=100 RUNS=3 scripts/bench_manifest.sh
#   BIN_BEFORE=/path/to/older/vurn-native scripts/bench_manifest.sh   # both builds in one run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$root/native_vurn/build_avx2/vurn-native}
bin_before=${BIN_BEFORE:-}
files=${FILES:-1000000}
folders=${FOLDERS:-1000}
runs=${RUNS:-1}
work=${BENCH_DIR:-/tmp/vurn_bench_manifest}
tree="$work/tree_${files}_${folders}"
archive="$work/tree_${files}_${folders}.vurn"
out="$work/out"
[ -x "$bin" ] || { echo "no vurn-native at $bin (build it: scripts/build.sh avx2)" >&2; exit 2; }
mkdir -p "$work"
rm -rf "$out"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT

# ---- the tree: folder dDDDD holds files fNNNNNNN, spread evenly. Built once.
if [ ! -f "$tree.stamp" ]; then
  rm -rf "$tree"
  python3 - "$tree" "$files" "$folders" <<'EOF'
import os, sys
root, files, folders = sys.argv[1], int(sys.argv[2]), int(sys.argv[3])
for d in range(folders):
    os.makedirs(os.path.join(root, "d%04d" % d), exist_ok=True)
for i in range(files):
    open(os.path.join(root, "d%04d" % (i % folders), "f%07d" % i), "wb").close()
EOF
  touch "$tree.stamp"
fi
echo "tree: $tree  files=$files  folders=$folders  runs=$runs  cpus=$(nproc)"

# measure <label> <prepare> <command...>: runs the command $runs times under /usr/bin/time -v
# (after the untimed prepare) and prints the medians of wall, CPU and peak memory.
measure() {
  local label=$1 prepare=$2; shift 2
  local walls=() cpus=() rsss=()
  for _ in $(seq "$runs"); do
    eval "$prepare"
    # A failure is reported on its row and the other commands still run.
    if ! /usr/bin/time -v -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr.txt"; then
      printf '%-34s failed: %s\n' "$label" "$(grep -v '^Command exited' "$out/stderr.txt" | head -1)"
      return 0
    fi
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$out/time.txt")")
    cpus+=("$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$out/time.txt")")
    rsss+=("$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$out/time.txt")")
  done
  median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  printf '%-34s wall %8.2f s   cpu %8.2f s   peak %9.1f MiB\n' "$label" \
    "$(printf '%s\n' "${walls[@]}" | median)" "$(printf '%s\n' "${cpus[@]}" | median)" \
    "$(printf '%s\n' "${rsss[@]}" | median)"
}

if [ ! -f "$archive" ]; then
  runs_saved=$runs
  runs=1
  measure "pack-folder (once, $(basename "$bin"))" "rm -f '$archive'" "$bin" --pack-folder "$tree" --archive "$archive"
  runs=$runs_saved
fi
echo "archive: $archive  bytes=$(stat -c %s "$archive")"

run_all() {
  local name=$1 program=$2
  echo "== $name: $program"
  measure "$name list" ":" "$program" --list "$archive"
  measure "$name verify=safe" ":" "$program" --verify "$archive" --verify=safe
  measure "$name extract" "rm -rf '$out/x'" "$program" --extract "$archive" --output "$out/x"
  rm -rf "$out/x"
}

[ -z "$bin_before" ] || run_all before "$bin_before"
run_all now "$bin"
