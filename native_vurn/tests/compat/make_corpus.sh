#!/usr/bin/env bash
# Writes the compatibility corpus with a given build of the program: the archives below
# archives/, each with the tree its files restore to (<name>.tree: the hex of each path and the
# SHA-256 of its bytes, sorted), and update lists below updates/, each with the tree that
# small-files.vurn restores to once the list is applied (updates/<list>.tree). The committed corpus was written by an earlier build (see README.md);
# run this only to add to it with such a build, never to rewrite it with the current one.
# Usage, from the repository top: native_vurn/tests/compat/make_corpus.sh <program> <corpus folder>
set -euo pipefail
program=$(realpath "$1")
corpus=$(realpath -m "$2")
top=$(pwd)
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
mkdir -p "$corpus/archives" "$corpus/updates"

# The tree: names of every kind an earlier build packed (C1 controls as UTF-8 and as raw
# Windows-1252 bytes, other bytes that are no UTF-8, a surrogate pair written as CESU-8, a path of
# the longest length, deep folders), empty files, files above and below the small-file threshold.
python3 - "$work/tree" <<'PY'
import os, sys, random
root = sys.argv[1].encode()
rng = random.Random(20261216)
def put(rel, data):
    path = os.path.join(root, rel)
    os.makedirs(os.path.dirname(path), exist_ok=True)
    with open(path, "wb") as f:
        f.write(data)
words = b"archive folder restore digest manifest stream bundle chunk profile verify".split()
def text(n, seed):
    r = random.Random(seed)
    out = bytearray()
    while len(out) < n:
        out += b" ".join(r.choice(words) for _ in range(12)) + b"\n"
    return bytes(out[:n])
put(b"README.md", b"# sample\nline two\n")
put(b"src/app.js", b"console.log('vurn');\n")
put(b"src/lib/util.js", b"u" * 3000)
put(b"empty.txt", b"")
put(b"docs/empty again.txt", b"")
put(b"docs/notes with space.txt", b"spaces inside names are fine\n")
put(b"next\xc2\x85line.txt", b"U+0085 in the name\n")
put(b"\x93quoted\x94.txt", b"Windows-1252 quotes in the name\n")
put(b"latin1 caf\xe9.txt", b"a byte that is no UTF-8\n")
put(b"csi\x9b.txt", b"a raw 0x9B byte\n")
put(b"cesu\xed\xa0\xbd\xed\xb8\x80.txt", b"a surrogate pair as CESU-8\n")
put(b"a/b/c/d/e/f/g/h/i/j/deep.txt", b"deep\n")
long_dir = b"long/" + b"d" * 100 + b"/"
put(long_dir + b"n" * (240 - len(long_dir) - 4) + b".txt", b"the longest path\n")
put(b"logs/big.log", text(72000, 1))
put(b"logs/big copy.log", text(72000, 1)[:50000] + text(22000, 2))
put(b"media/noise.bin", bytes(rng.getrandbits(8) for _ in range(34000)))
for i in range(40):
    put(b"many/f%03d.txt" % i, text(100 + 37 * i, 100 + i))
PY

archive() {  # name, then the command's arguments
  local name=$1
  shift
  "$program" "$@" --archive "$work/out/$name.vurn" > /dev/null
  cp "$work/out/$name.vurn" "$corpus/archives/$name.vurn"
}
mkdir -p "$work/out"
for profile in auto-mixed generic small-files p7b-solid store; do
  archive "$profile" --pack-folder "$work/tree" --profile "$profile"
done
archive p7b-v3 --pack-folder "$work/tree" --profile small-files --manifest-mode p7b-v3-experimental
archive p9-v4 --pack-folder "$work/tree" --manifest-mode p9-v4-experimental
archive p9-v5 --pack-folder "$work/tree" --manifest-mode p9-v5-experimental
archive compaction --pack-folder "$work/tree" --experimental-metadata-compaction
archive greedy --pack --input "$work/tree" --variant greedy_event_local
# The checkpointed packs read the committed fixture and its plan from the repository top; their
# plan holds delta chains.
for mode in json compact; do
  (cd "$top" && "$program" --pack --input experiments/06_vurn_archive/fixture --manifest-mode "$mode" \
     --archive "$work/out/checkpointed-$mode.vurn" > /dev/null)
  cp "$work/out/checkpointed-$mode.vurn" "$corpus/archives/checkpointed-$mode.vurn"
done

# Update lists as other tools write them: base64 wrapped in 76-column lines (Python's
# base64.encodebytes), without padding, and with members the list does not use.
python3 - "$corpus/updates" <<'PY'
import base64, json, os, sys
out = sys.argv[1]
data = bytes(range(256)) * 3
lists = {
    "wrapped": {"updates": [{"path": "many/wrapped.bin", "data_base64": base64.encodebytes(data).decode()}]},
    "unpadded": {"updates": [{"path": "src/app.js", "data_base64": base64.b64encode(b"AB").decode().rstrip("=")},
                             {"path": "new/one.txt", "data_base64": "b25l"}]},
    "extra-members": {"comment": "made by a script", "version": 2,
                      "updates": [{"path": "README.md", "data_base64": "bmV3Cg==", "mode": "0644",
                                   "mtime": 1.5e9, "tags": ["a", {"b": None}]}]},
}
for name, doc in lists.items():
    with open(os.path.join(out, name + ".json"), "w") as f:
        json.dump(doc, f, indent=1)
PY
# The archive a surrogate pair escape made is kept as it was written: that build stored the pair
# as CESU-8 (each surrogate encoded alone), bytes a reader must still take.
printf '%s\n' '{"updates":[{"path":"emoji \ud83d\ude00.txt","data_base64":"ZW1vamkK"}]}' > "$work/surrogate-pair.json"
cp "$corpus/archives/small-files.vurn" "$corpus/archives/cesu8-update.vurn"
"$program" --update-files "$corpus/archives/cesu8-update.vurn" --input "$work/surrogate-pair.json" > /dev/null
for list in "$corpus"/updates/*.json; do
  name=$(basename "$list" .json)
  cp "$corpus/archives/small-files.vurn" "$work/out/u.vurn"
  "$program" --update-files "$work/out/u.vurn" --input "$list" > /dev/null
  cp "$work/out/u.vurn" "$corpus/updates/$name.vurn"
done

# What each archive restores to; an update list's archive is only the way to its tree.
for a in "$corpus"/archives/*.vurn "$corpus"/updates/*.vurn; do
  rm -rf "$work/restored"
  "$program" --extract "$a" --output "$work/restored" > /dev/null
  python3 - "$work/restored" > "${a%.vurn}.tree" <<'PY'
import hashlib, os, sys
root = sys.argv[1].encode()
rows = []
for folder, _, names in os.walk(root):
    for name in names:
        path = os.path.join(folder, name)
        with open(path, "rb") as f:
            rows.append((os.path.relpath(path, root).hex(), hashlib.sha256(f.read()).hexdigest()))
for row in sorted(rows):
    print(*row)
PY
done
rm -f "$corpus"/updates/*.vurn
