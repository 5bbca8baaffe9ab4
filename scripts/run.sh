#!/usr/bin/env bash
# The main job: install what is missing, build the program in both profiles, then pack a folder
# into a .vurn archive, verify it, restore it and prove the restored tree identical to the
# original as the archive stores it. The archive and its reports are kept; the restored tree is
# removed unless it differs.
# Usage: scripts/run.sh [folder] [profile] [output folder]
#   folder         default: the program's own source tree (native_vurn/src)
#   profile        default: auto-mixed
#   output folder  where the archive is kept, default: run_output/ in the repository; never the
#                  folder to pack or a folder inside it
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=${1:-$root/native_vurn/src}
if [ ! -d "$folder" ]; then
  echo "$0: no folder to pack at $folder (usage: $0 [folder] [profile] [output folder])" >&2
  exit 1
fi
folder=$(cd "$folder" && pwd)
profile=${2:-auto-mixed}
out=${3:-$root/run_output}
# What the run writes (the archive, its reports, the restored tree) must lie outside the folder it
# packs: the pack would take in an earlier run's archive and the comparison this run's. Judged by
# where the folders really lie, whatever links the names pass through.
lies_inside() {  # lies_inside PATH FOLDER: PATH is FOLDER or below it
  local path folder
  path=$(realpath -m -- "$1") folder=$(realpath -- "$2")
  [ "$folder" = / ] || [ "$path" = "$folder" ] || [[ "$path" == "$folder"/* ]]
}
if lies_inside "$out" "$folder"; then
  echo "$0: the output folder $out lies inside the folder to pack $folder; name one outside it (usage: $0 [folder] [profile] [output folder])" >&2
  exit 1
fi
if lies_inside "${TMPDIR:-/tmp}" "$folder"; then
  echo "$0: the folder for the restored tree \$TMPDIR=${TMPDIR:-/tmp} lies inside the folder to pack $folder; set TMPDIR outside it" >&2
  exit 1
fi

echo "== checking the packages the build needs (apt-get installs any that are missing)"
"$root/scripts/install_deps.sh"
echo "== building the program vurn-native in the avx2 and scalar profiles (scripts/test.sh builds the tests);"
echo "   a first build takes a few minutes and shows no progress while it runs"
"$root/scripts/build.sh" --program avx2 scalar
bin="$root/native_vurn/build_avx2/vurn-native"
scalar="$root/native_vurn/build_scalar/vurn-native"

mkdir -p "$out"
out=$(cd "$out" && pwd)
archive="$out/$(basename "$folder").vurn"
restored=$(mktemp -d "${TMPDIR:-/tmp}/vurn_run_restored.XXXXXX")
keep_restored=false
trap '[ "$keep_restored" = true ] || rm -rf "$restored"' EXIT

echo "== version and self-test"
"$bin" --version
"$bin" --self-test
echo "== pack $folder (profile $profile) into $archive"
"$bin" --pack-folder "$folder" --archive "$archive" --profile "$profile" --perf-report "$out/perf.json"
echo "== verify $archive (restore without writing, scalar build)"
"$scalar" --verify "$archive" --verify=safe
echo "== extract into $restored"
"$bin" --extract "$archive" --output "$restored"

echo "== compare the restored tree with $folder as the archive stores it"
# The packer's walk: regular files, and links to regular files under the link's own path with the
# bytes they lead to; links to folders are not entered; dangling links, FIFOs, sockets and devices
# are skipped. Paths compare in byte order; the first difference is named.
if python3 - "$folder" "$restored" <<'PY'
import hashlib
import os
import sys

def stored_tree(root):
    files = {}
    for folder, folders, names in os.walk(root):  # links to folders are listed, never entered
        for name in folders + names:
            path = os.path.join(folder, name)
            if os.path.isfile(path):  # follows a link; true only for a regular file
                with open(path, "rb") as f:
                    digest = hashlib.sha256(f.read()).hexdigest()
                files[os.path.relpath(path, root).replace(os.sep, "/")] = (digest, os.path.getsize(path))
    return files

original, restored = stored_tree(sys.argv[1]), stored_tree(sys.argv[2])
for path in sorted(set(original) | set(restored), key=os.fsencode):
    if path not in restored:
        problem = "missing from the restored tree"
    elif path not in original:
        problem = "only in the restored tree"
    elif original[path] != restored[path]:
        problem = "content differs"
    else:
        continue
    print("restored_tree_identical=false", file=sys.stderr)
    print(f"first_difference={problem}: {path}", file=sys.stderr)
    sys.exit(1)
print("restored_tree_identical=true")
print(f"files={len(original)} input_bytes={sum(size for _, size in original.values())}")
PY
then
  echo "archive_bytes=$(stat -c %s "$archive")"
else
  keep_restored=true
  echo "the restored tree is kept at $restored" >&2
  exit 1
fi
echo "archive=$archive"
echo "The archive is kept; list it with: $bin --list $archive"
