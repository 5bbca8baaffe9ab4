"""Times the reference restorer on a generated ~28 MB tree packed by the native program.

Run: python3 bench_reference_decoder.py --vurn <path of vurn-native> [--work <folder>] [--mb 28]
Prints the tree size, the payload method counts and the restorer's wall and CPU time (median
of three runs) for the compact and the JSON manifest of the same plan.
"""

import argparse
import json
import os
import random
import resource
import shutil
import statistics
import struct
import subprocess
import sys
import time

sys.dont_write_bytecode = True
HERE = os.path.dirname(os.path.abspath(__file__))
DECODER = os.path.join(os.path.dirname(HERE), "vurn_qdx_p0_p1.py")
sys.path.insert(0, HERE)

import archive_fixtures as fx  # noqa: E402


def make_tree(total_bytes, seed=11):
    rng = random.Random(seed)
    vocabulary = [bytes(rng.choice(b"abcdefghijklmnopqrstuvwxyz") for _ in range(rng.randint(2, 9)))
                  for _ in range(3000)]
    files, size, n = {}, 0, 0
    while size < total_bytes:
        kind = n % 6
        length = rng.randint(20000, 400000)
        if kind in (0, 1):
            data = b" ".join(rng.choice(vocabulary) for _ in range(length // 6))[:length]
            path = b"src/mod%03d/file%05d.txt" % (n % 50, n)
        elif kind == 2:
            data = b"".join(b"2026-12-14 19:%02d:%02d INFO request id=%d status=%d\n"
                            % (i // 60 % 60, i % 60, rng.randint(0, 99999), rng.choice((200, 404, 500)))
                            for i in range(length // 50))
            path = b"logs/app%05d.log" % n
        elif kind == 3:
            data = os.urandom(length // 4)
            path = b"media/blob%05d.bin" % n
        elif kind == 4:
            data = b"".join(struct.pack("<I", i * 7 + rng.randint(0, 3)) for i in range(length // 16))
            path = b"num/counter%05d.bin" % n
        else:
            base = files[b"src/mod%03d/file%05d.txt" % ((n - 5) % 50, n - 5)]
            edited = bytearray(base)
            for position in range(0, len(edited), 1500):
                edited[position] = 0x41
            data = bytes(edited)
            path = b"copies/file%05d.txt" % n
        files[path] = data
        size += len(data)
        n += 1
    return files


def methods(path, index, piece):
    if path.startswith(b"media/"):
        return "STORE"
    if path.startswith(b"num/"):
        return "BYTE_SHUFFLE_RANGE"
    if path.startswith(b"copies/"):
        source = int(path[-9:-4]) - 5
        return ("DELTA_BASE_RESIDUAL", (b"src/mod%03d/file%05d.txt" % (source % 50, source), index))
    if path.startswith(b"logs/") and index % 4 == 0:
        return "RANGE0"
    return "LZ_RANGE"


def timed_decode(archive, out):
    shutil.rmtree(out, ignore_errors=True)
    before = resource.getrusage(resource.RUSAGE_CHILDREN)
    start = time.perf_counter()
    proc = subprocess.run([sys.executable, DECODER, "--decode", "--archive", archive,
                           "--decode-output-dir", out], stdout=subprocess.PIPE, stderr=subprocess.PIPE)
    wall = time.perf_counter() - start
    after = resource.getrusage(resource.RUSAGE_CHILDREN)
    if proc.returncode != 0:
        raise SystemExit("restore failed: %s" % proc.stderr.decode())
    return wall, (after.ru_utime - before.ru_utime) + (after.ru_stime - before.ru_stime), proc.stdout.decode()


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--vurn", required=True)
    parser.add_argument("--work", default="/tmp/refdec_bench")
    parser.add_argument("--mb", type=float, default=28.0)
    args = parser.parse_args()
    vurn = os.path.abspath(args.vurn)
    os.makedirs(args.work, exist_ok=True)
    os.chdir(args.work)
    files = make_tree(int(args.mb * 1024 * 1024))
    shutil.rmtree("data", ignore_errors=True)
    fx.write_tree("data", files)
    with open("plan.json", "w") as handle:
        json.dump(fx.make_plan(files, methods), handle)
    total = sum(len(d) for d in files.values())
    print("tree_bytes=%d files=%d" % (total, len(files)))
    for mode in ("compact", "json"):
        archive = "bench_%s.vurn" % mode
        start = time.perf_counter()
        subprocess.run([vurn, "--pack", "--input", "data", "--archive", archive, "--oracle-plan",
                        "plan.json", "--manifest-mode", mode], check=True, stdout=subprocess.DEVNULL)
        pack = time.perf_counter() - start
        runs = [timed_decode(archive, "restored_" + mode) for _ in range(3)]
        if fx.read_tree("restored_" + mode) != files:
            raise SystemExit("restored tree differs")
        start = time.perf_counter()
        subprocess.run([vurn, "--extract", archive, "--output", "native_" + mode], check=True,
                       stdout=subprocess.DEVNULL)
        native = time.perf_counter() - start
        print("%s: archive_bytes=%d native_pack_s=%.2f native_extract_s=%.2f "
              "restorer_wall_s_median=%.2f restorer_cpu_s_median=%.2f"
              % (mode, os.path.getsize(archive), pack, native,
                 statistics.median(r[0] for r in runs), statistics.median(r[1] for r in runs)))
        print(runs[0][2].splitlines()[0])


if __name__ == "__main__":
    main()
