#!/usr/bin/env bash
# Pack throughput and memory of the bundle packer beside `tar -cf - DIR | gzip -9` on the same
# generated folder (~200 MiB: many small text files, large logs, random and compressed files).
# Prints median wall times over RUNS runs, MB/s, peak RSS (from /usr/bin/time -v) and sizes.
#
#   scripts/bench_pack.sh                  # profile auto-mixed, 3 runs
#   PROFILE=small-files RUNS=5 scripts/bench_pack.sh
#   BENCH_DIR=/scratch/vurn scripts/bench_pack.sh
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
work=${BENCH_DIR:-/tmp/vurn_bench_pack}
profile=${PROFILE:-auto-mixed}
runs=${RUNS:-3}
data="$work/data"
mkdir -p "$work"

# ---- the packer: the command line when it packs folders, else the bench driver
if grep -q -- '"--pack-folder"' "$root/native_vurn/src/main.cpp" 2>/dev/null; then
  "$root/scripts/build.sh" avx2 >/dev/null
  packer=("$root/native_vurn/build_avx2/vurn-native" --profile "$profile" --verify=off --pack-folder "$data" --archive)
  packer_name="vurn-native --pack-folder ($profile, verify off)"
else
  build="$root/native_vurn/build_bench"
  (cd "$root/native_vurn" && cmake --preset bench >/dev/null)
  cmake --build "$build" -j "$(nproc)" --target pack_bench >/dev/null
  packer=("$build/pack_bench" "$data")
  packer_name="pack_bench ($profile)"
fi

# ---- the folder, generated once (deterministic)
if [ ! -f "$work/data.stamp" ]; then
  rm -rf "$data"
  python3 - "$data" <<'PY'
import gzip, os, random, sys
root = sys.argv[1]
rng = random.Random(20240501)
syll = ["ka", "to", "ri", "men", "sul", "vor", "ex", "qua", "lin", "dep", "ost", "ar", "mi", "zen", "pol", "ut"]
words = sorted({"".join(rng.choice(syll) for _ in range(rng.randint(1, 4))) for _ in range(4000)})
weights = [1.0 / (i + 1) for i in range(len(words))]
punct = ["(", ")", "{", "}", ";", "=", ",", ".", ":", "\n", "\n    ", " // ", " + ", "->"]

def text(size):
    out, n = [], 0
    while n < size:
        chunk = rng.choices(words, weights, k=256)
        for i in range(0, 256, 8):
            piece = " ".join(chunk[i:i + 8]) + rng.choice(punct)
            out.append(piece)
            n += len(piece) + 1
    return (" ".join(out)[:size]).encode()

def log(size):
    lines, n, t = [], 0, 1714560000
    levels = ["INFO", "INFO", "INFO", "DEBUG", "WARN", "ERROR"]
    paths = ["/api/v1/items", "/api/v1/users", "/health", "/api/v2/orders", "/static/app.js"]
    while n < size:
        t += rng.randint(0, 3)
        line = "2024-05-01T%02d:%02d:%02d.%03dZ %s [worker-%d] request id=%08x path=%s/%d status=%d dur=%dms\n" % (
            (t // 3600) % 24, (t // 60) % 60, t % 60, rng.randint(0, 999), rng.choice(levels), rng.randint(1, 16),
            rng.getrandbits(32), rng.choice(paths), rng.randint(1, 5000), rng.choice([200, 200, 200, 404, 500]),
            rng.randint(1, 900))
        lines.append(line)
        n += len(line)
    return "".join(lines).encode()[:size]

def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)

exts = [".js", ".php", ".css", ".json", ".md", ".txt", ".py", ".yml"]
for i in range(28800):  # ~89 MiB of small source-like files in 240 folders
    put("proj/pkg%03d/mod%02d/file%05d%s" % (i % 60, i % 4, i, exts[i % len(exts)]), text(rng.randint(500, 6000)))
for i in range(6):      # ~72 MiB of logs
    put("logs/app_%d.log" % i, log(12 << 20))
for i in range(4):      # 20 MiB of random data
    put("bin/blob_%d.bin" % i, rng.randbytes(5 << 20))
for i in range(8):      # ~8 MiB of images (random) and ~12 MiB of gzip files
    put("media/photo_%d.jpg" % i, rng.randbytes(1 << 20))
for i in range(4):
    put("archives/dump_%d.gz" % i, gzip.compress(log(10 << 20), compresslevel=1, mtime=0))
PY
  touch "$work/data.stamp"
fi
input_bytes=$(du -sb --apparent-size "$data" | cut -f1)
files=$(find "$data" -type f | wc -l)

# ---- timing helpers: wall seconds and max RSS (KiB) of one command
measure() {  # measure <log> <command...>
  local log=$1; shift
  /usr/bin/time -v "$@" >"$log.out" 2>"$log.time"
  local wall rss
  wall=$(awk -F': ' '/Elapsed \(wall clock\)/ {n=split($2,p,":"); s=0; for(i=1;i<=n;i++) s=s*60+p[i]; print s}' "$log.time")
  rss=$(awk -F': ' '/Maximum resident set size/ {print $2}' "$log.time")
  echo "$wall $rss"
}
median() { sort -g | awk '{a[NR]=$1} END {print (NR%2) ? a[(NR+1)/2] : (a[NR/2]+a[NR/2+1])/2}'; }

vurn_times=(); vurn_rss=(); gz_times=(); gz_rss=()
for ((r = 1; r <= runs; r++)); do
  rm -f "$work/out.vurn"
  read -r t m < <(measure "$work/vurn" "${packer[@]}" "$work/out.vurn")
  vurn_times+=("$t"); vurn_rss+=("$m")
  rm -f "$work/out.tar.gz"
  read -r t m < <(measure "$work/targz" bash -c "tar -cf - -C '$data' . | gzip -9 > '$work/out.tar.gz'")
  gz_times+=("$t"); gz_rss+=("$m")
done

vt=$(printf '%s\n' "${vurn_times[@]}" | median); gt=$(printf '%s\n' "${gz_times[@]}" | median)
vm=$(printf '%s\n' "${vurn_rss[@]}" | median); gm=$(printf '%s\n' "${gz_rss[@]}" | median)
vs=$(stat -c %s "$work/out.vurn"); gs=$(stat -c %s "$work/out.tar.gz")
awk -v ib="$input_bytes" -v files="$files" -v vt="$vt" -v gt="$gt" -v vm="$vm" -v gm="$gm" -v vs="$vs" -v gs="$gs" \
    -v name="$packer_name" -v runs="$runs" 'BEGIN {
  mib = 1048576
  printf "input: %d files, %.1f MiB; medians of %d runs\n", files, ib / mib, runs
  printf "%-44s %8.2f s %8.1f MB/s  peak RSS %7.1f MiB (%.2fx input)  archive %8.2f MiB (%.1f%%)\n", name, vt, ib / 1e6 / vt, vm / 1024, vm * 1024 / ib, vs / mib, 100 * vs / ib
  printf "%-44s %8.2f s %8.1f MB/s  peak RSS %7.1f MiB               archive %8.2f MiB (%.1f%%)\n", "tar -cf - | gzip -9", gt, ib / 1e6 / gt, gm / 1024, gs / mib, 100 * gs / ib
  printf "pack time ratio vurn/tar.gz = %.2f (target <= 1.30); size ratio vurn/tar.gz = %.3f (target <= 1.05)\n", vt / gt, vs / gs
}'
grep -E '^(pack_ms|scan_ms|payload_encode_ms|hash_ms|family_assignment_ms|manifest_write_ms|archive_write_ms|checksum_ms|bundle_count|streams_)' "$work/vurn.out" || true
