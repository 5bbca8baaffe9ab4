#!/usr/bin/env bash
# Whole-command comparison on a real mixed tree (C headers, compressed man pages, shared libraries
# copied from this machine, ~200 MiB): pack, extract, verify and extract-one-file of vurn-native
# beside `tar -cf - DIR | gzip -9` / `tar -xzf` and `zip -9 -r` / `unzip`, each under
# /usr/bin/time -v. Prints the median wall time, CPU time (user + system) and peak resident memory
# of each, ratios to tar+gzip, and the time of --update-file of one small file in the archive.
#
#   scripts/bench_compare.sh                       # build the tree under $BENCH_DIR, 3 runs
#   BENCH_TREE=/data/tree RUNS=5 scripts/bench_compare.sh
#   BIN=/path/to/vurn-native scripts/bench_compare.sh
#   BIN_BEFORE=/path/to/older/vurn-native scripts/bench_compare.sh   # both builds in one run
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$root/native_vurn/build_avx2/vurn-native}
bin_before=${BIN_BEFORE:-}
runs=${RUNS:-3}
work=${BENCH_DIR:-/tmp/vurn_bench_compare}
tree=${BENCH_TREE:-$work/tree}
target_mib=${TREE_MIB:-200}
mkdir -p "$work"
out="$work/out"
rm -rf "$out"
mkdir -p "$out"
trap 'rm -rf "$out"' EXIT
[ -x "$bin" ] || { echo "no vurn-native at $bin (build it: scripts/build.sh avx2)" >&2; exit 2; }

# ---- the tree: headers and man pages whole, then shared libraries (smallest first, by name) until
# the tree holds target_mib MiB. Built once; delete $work/tree.stamp to rebuild.
if [ -z "${BENCH_TREE:-}" ] && [ ! -f "$work/tree.stamp" ]; then
  rm -rf "$tree"
  mkdir -p "$tree/include" "$tree/man" "$tree/lib"
  cp -a --no-preserve=ownership /usr/include/. "$tree/include/"
  cp -a --no-preserve=ownership /usr/share/man/. "$tree/man/"
  # Links are left out so that every tool packs the same regular files, and so are the few names
  # vurn-native refuses to archive (colons, a trailing dot or space, reserved device names).
  find "$tree" -type l -delete
  # Empty folders too: an archive of files restores none.
  find "$tree" \( -name '*:*' -o -name '*.' -o -name '* ' -o -iregex '.*/\(con\|prn\|aux\|nul\|com[0-9]\|lpt[0-9]\)\(\..*\)?' \) -delete
  find "$tree" -type d -empty -delete
  # The library folder is still empty here, so the line above removed it.
  mkdir -p "$tree/lib"
  have=$(du -sb --apparent-size "$tree" | cut -f1)
  limit=$((target_mib * 1048576))
  find /usr/lib/x86_64-linux-gnu -maxdepth 1 -type f -name '*.so*' -printf '%s %f\n' | sort -k1,1n -k2 |
    while read -r size name; do
      [ $((have + size)) -le "$limit" ] || break
      cp --no-preserve=ownership "/usr/lib/x86_64-linux-gnu/$name" "$tree/lib/$name"
      have=$((have + size))
    done
  chmod -R u+rw "$tree"
  touch "$work/tree.stamp"
fi
input_bytes=$(du -sb --apparent-size "$tree" | cut -f1)
files=$(find "$tree" -type f | wc -l)
small=$(cd "$tree" && find include -type f -size -4k | sort | awk 'NR == 1')
echo "tree: $tree  files=$files  bytes=$input_bytes ($((input_bytes >> 20)) MiB)  runs=$runs  cpus=$(nproc)"
echo "vurn-native: $bin"

# measure <prepare> <command...>: runs the command $runs times under /usr/bin/time -v (after the
# untimed prepare) and sets wall, cpu (median seconds) and rss (median peak MiB).
measure() {
  local prepare=$1; shift
  local walls=() cpus=() rsss=()
  for _ in $(seq "$runs"); do
    eval "$prepare"
    /usr/bin/time -v -o "$out/time.txt" "$@" >/dev/null 2>"$out/stderr.txt" || {
      echo "failed: $*" >&2; cat "$out/stderr.txt" >&2; exit 1; }
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$out/time.txt")")
    cpus+=("$(awk -F': ' '/User time|System time/ {s+=$2} END {print s}' "$out/time.txt")")
    rsss+=("$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$out/time.txt")")
  done
  median() { sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}'; }
  wall=$(printf '%s\n' "${walls[@]}" | median)
  cpu=$(printf '%s\n' "${cpus[@]}" | median)
  rss=$(printf '%s\n' "${rsss[@]}" | median)
}

declare -A ref_wall ref_cpu ref_rss
rows=()
# row <tool> <op> [bytes]: records the last measurement; ratios are to tar+gzip's same operation.
row() {
  local tool=$1 op=$2 bytes=${3:--}
  if [ "$tool" = "tar+gzip-9" ]; then ref_wall[$op]=$wall; ref_cpu[$op]=$cpu; ref_rss[$op]=$rss; fi
  local rw=${ref_wall[$op]:-$wall} rc=${ref_cpu[$op]:-$cpu} rr=${ref_rss[$op]:-$rss}
  [ ${#rows[@]} -gt 0 ] || printf '%-12s %-12s %8s %8s %9s %12s   %6s %6s %6s\n' tool op wall_s cpu_s peak_MiB \
    archive_B wall/tgz cpu/tgz mem/tgz
  rows+=("$(awk -v t="$tool" -v o="$op" -v w="$wall" -v c="$cpu" -v r="$rss" -v b="$bytes" \
    -v rw="$rw" -v rc="$rc" -v rr="$rr" 'BEGIN {
      printf "%-12s %-12s %8.2f %8.2f %9.1f %12s   %6.2f %6.2f %6.2f", t, o, w, c, r, b,
             (rw > 0 ? w / rw : 0), (rc > 0 ? c / rc : 0), (rr > 0 ? r / rr : 0) }')")
  printf '%s\n' "${rows[-1]}"
}

# ---- tar + gzip -9
measure "rm -f '$out/t.tgz'" sh -c "tar -cf - -C '$tree' . | gzip -9 > '$out/t.tgz'"
row tar+gzip-9 pack "$(stat -c %s "$out/t.tgz")"
measure "rm -rf '$out/r'; mkdir '$out/r'" tar -xzf "$out/t.tgz" -C "$out/r"
row tar+gzip-9 extract
measure ":" gzip -t "$out/t.tgz"
row tar+gzip-9 verify
measure "rm -rf '$out/r'; mkdir '$out/r'" tar -xzf "$out/t.tgz" -C "$out/r" "./$small"
row tar+gzip-9 extract-file

# ---- zip -9
measure "rm -f '$out/t.zip'" sh -c "cd '$tree' && zip -9 -r -q '$out/t.zip' ."
row zip-9 pack "$(stat -c %s "$out/t.zip")"
measure "rm -rf '$out/r'" unzip -q "$out/t.zip" -d "$out/r"
row zip-9 extract
measure ":" unzip -tq "$out/t.zip"
row zip-9 verify
measure "rm -rf '$out/r'" unzip -q "$out/t.zip" "$small" -d "$out/r"
row zip-9 extract-file

# ---- vurn-native (default profile, default verify); bench_vurn <name> <binary>
bench_vurn() {
  local name=$1 exe=$2
  measure "rm -rf '$out/v.vurn' '$out/v.vurn'.* '$out/vurn_verify'" "$exe" --pack-folder "$tree" --archive "$out/v.vurn"
  row "$name" pack "$(stat -c %s "$out/v.vurn")"
  measure "rm -rf '$out/r'" "$exe" --extract "$out/v.vurn" --output "$out/r"
  row "$name" extract
  diff -r -q "$tree" "$out/r" >/dev/null || { echo "$name: restored tree differs" >&2; exit 1; }
  measure ":" "$exe" --verify "$out/v.vurn" --verify=safe
  row "$name" verify
  measure "rm -f '$out/one'" "$exe" --extract-file "$out/v.vurn" --path "$small" --output "$out/one"
  row "$name" extract-file
  cmp -s "$tree/$small" "$out/one" || { echo "$name: extracted file differs" >&2; exit 1; }
  printf 'changed\n' > "$out/new_small"
  measure "cp '$out/v.vurn' '$out/u.vurn'" "$exe" --update-file "$out/u.vurn" --path "$small" --input "$out/new_small"
  row "$name" update-file "$(stat -c %s "$out/u.vurn")"
}
[ -z "$bin_before" ] || bench_vurn vurn-before "$bin_before"
bench_vurn vurn "$bin"

echo
printf '%-12s %-12s %8s %8s %9s %12s   %6s %6s %6s\n' tool op wall_s cpu_s peak_MiB archive_B \
  wall/tgz cpu/tgz mem/tgz
printf '%s\n' "${rows[@]}"
zip_pack=$(printf '%s\n' "${rows[@]}" | awk '$1 == "zip-9" && $2 == "pack" {print $3}')
vurn_pack=$(printf '%s\n' "${rows[@]}" | awk '$1 == "vurn" && $2 == "pack" {print $3}')
awk -v v="$vurn_pack" -v t="${ref_wall[pack]}" -v z="$zip_pack" 'BEGIN {
  printf "pack wall: vurn/tar+gzip-9 = %.2f (target <= 0.50), vurn/zip-9 = %.2f (target < 1)\n", v / t, v / z }'
