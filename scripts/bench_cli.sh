#!/usr/bin/env bash
# Whole-command benchmark: packs and restores one generated ~200 MiB mixed folder with vurn-native
# and with tar+gzip -9 and zip -9, each run under /usr/bin/time -v, and prints the median wall
# time, the median peak resident memory and the archive size of each, with ratios to tar.
# Usage: scripts/bench_cli.sh [profile ...]   (default: auto-mixed; RUNS=3, BIN=<vurn-native>)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
bin=${BIN:-$root/native_vurn/build_avx2/vurn-native}
runs=${RUNS:-3}
profiles=("$@")
[ ${#profiles[@]} -gt 0 ] || profiles=(auto-mixed)
work=$(mktemp -d "${TMPDIR:-/tmp}/vurn_bench.XXXXXX")
trap 'rm -rf "$work"' EXIT

# ---- the dataset: deterministic, about 200 MiB in about 4,100 files
python3 - "$work/data" <<'EOF'
import os, random, sys
root = sys.argv[1]
rng = random.Random(20240601)
def write(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
words = [w.encode() for w in "vurn archive payload stream manifest bundle chunk index verify restore "
         "folder family method digest offset table writer reader profile schedule".split()]
# Source-like small files: ~18 MiB in 4,000 files.
for i in range(4000):
    lines = []
    for j in range(rng.randint(20, 160)):
        lines.append(b"    " * rng.randint(0, 3) + b" ".join(rng.choice(words) for _ in range(rng.randint(2, 9)))
                     + b"(%d);" % (j * 7 + i))
    write("src/mod%02d/file%04d.%s" % (i % 40, i, ["cpp", "hpp", "py", "js", "md"][i % 5]), b"\n".join(lines) + b"\n")
# Logs: 20 x 4 MiB of timestamped lines.
for i in range(20):
    out, t = [], 1700000000 + i * 86400
    size = 0
    while size < 4 << 20:
        t += rng.randint(0, 3)
        line = b"%d level=%s worker=%d msg=%s bytes=%d\n" % (t, rng.choice([b"info", b"warn", b"debug"]),
               rng.randint(0, 31), b"_".join(rng.choice(words) for _ in range(3)), rng.randint(0, 1 << 20))
        out.append(line)
        size += len(line)
    write("logs/service%02d.log" % i, b"".join(out))
# Numeric tables: 10 x 3 MiB of CSV.
for i in range(10):
    out, size, row = [b"id,x,y,z,label\n"], 0, 0
    while size < 3 << 20:
        line = b"%d,%.4f,%.4f,%d,%s\n" % (row, rng.random() * 100, rng.gauss(0, 1), rng.randint(0, 9999), rng.choice(words))
        out.append(line)
        size += len(line)
        row += 1
    write("tables/t%02d.csv" % i, b"".join(out))
# Structured binary records: 20 x 2 MiB (little-endian counters and small deltas).
for i in range(20):
    rec = bytearray()
    v = 0
    for k in range((2 << 20) // 16):
        v += rng.randint(0, 40)
        rec += k.to_bytes(4, "little") + v.to_bytes(8, "little") + rng.randint(0, 255).to_bytes(4, "little")
    write("bin/records%02d.dat" % i, bytes(rec))
# Incompressible media-like files: 8 x 4 MiB.
for i in range(8):
    write("media/blob%02d.bin" % i, rng.randbytes(4 << 20))
EOF
input_bytes=$(find "$work/data" -type f -printf '%s\n' | awk '{s+=$1} END {print s}')
files=$(find "$work/data" -type f | wc -l)
echo "dataset: files=$files input_bytes=$input_bytes ($((input_bytes >> 20)) MiB), runs=$runs, $(nproc) cpus"

# Runs a command $runs times under /usr/bin/time -v (after `prepare`, untimed) and sets
# $wall (median seconds) and $rss (median peak MiB).
measure() {
  local prepare=$1; shift
  local walls=() rsss=()
  for _ in $(seq "$runs"); do
    eval "$prepare"
    /usr/bin/time -v -o "$work/time.txt" "$@" >/dev/null 2>"$work/stderr.txt" || {
      echo "failed: $*" >&2; cat "$work/stderr.txt" >&2; exit 1; }
    walls+=("$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$work/time.txt")")
    rsss+=("$(awk -F': ' '/Maximum resident set size/ {printf "%.1f", $2/1024}' "$work/time.txt")")
  done
  wall=$(printf '%s\n' "${walls[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
  rss=$(printf '%s\n' "${rsss[@]}" | sort -g | awk '{a[NR]=$1} END {print a[int((NR+1)/2)]}')
}

rows=()
row() { rows+=("$(printf '%-22s %-8s %9.2f %10.1f %12s' "$1" "$2" "$3" "$4" "$5")"); }

measure "rm -f '$work/out.tgz'" tar -I 'gzip -9' -cf "$work/out.tgz" -C "$work/data" .
tar_pack=$wall; tar_bytes=$(stat -c %s "$work/out.tgz"); row "tar+gzip-9" pack "$wall" "$rss" "$tar_bytes"
measure "rm -rf '$work/r'; mkdir '$work/r'" tar -xzf "$work/out.tgz" -C "$work/r"
tar_restore=$wall; row "tar+gzip-9" restore "$wall" "$rss" "-"

measure "rm -f '$work/out.zip'" sh -c "cd '$work/data' && zip -9 -r -q '$work/out.zip' ."
row "zip-9" pack "$wall" "$rss" "$(stat -c %s "$work/out.zip")"
measure "rm -rf '$work/r'" unzip -q "$work/out.zip" -d "$work/r"
row "zip-9" restore "$wall" "$rss" "-"

for profile in "${profiles[@]}"; do
  measure "rm -rf '$work/out.vurn' '$work/p7b_vd'" "$bin" --pack-folder "$work/data" --archive "$work/out.vurn" --profile "$profile"
  vurn_bytes=$(stat -c %s "$work/out.vurn"); row "vurn $profile" pack "$wall" "$rss" "$vurn_bytes"
  echo "vurn $profile: pack/tar time $(awk -v a="$wall" -v b="$tar_pack" 'BEGIN {printf "%.2f", a/b}'), size/tar $(awk -v a="$vurn_bytes" -v b="$tar_bytes" 'BEGIN {printf "%.3f", a/b}')"
  measure "rm -rf '$work/r'" "$bin" --extract "$work/out.vurn" --output "$work/r"
  row "vurn $profile" restore "$wall" "$rss" "-"
  echo "vurn $profile: restore/tar time $(awk -v a="$wall" -v b="$tar_restore" 'BEGIN {printf "%.2f", a/b}')"
  diff -r -q "$work/data" "$work/r" >/dev/null || { echo "vurn $profile: restored tree differs" >&2; exit 1; }
done

printf '%-22s %-8s %9s %10s %12s\n' tool op wall_s peak_MiB archive_bytes
printf '%s\n' "${rows[@]}"
