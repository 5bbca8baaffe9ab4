#!/usr/bin/env bash
# The main job: install what is missing, build both profiles, then pack a folder into a .vurn
# archive, verify it, restore it and prove the restored tree identical to the original.
# Usage: scripts/run.sh [folder] [profile]   (default: the program's own source tree, auto-mixed)
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
folder=$(cd "${1:-$root/native_vurn/src}" && pwd)
profile=${2:-auto-mixed}

"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" avx2 scalar
bin="$root/native_vurn/build_avx2/vurn-native"
scalar="$root/native_vurn/build_scalar/vurn-native"

work=$(mktemp -d "${TMPDIR:-/tmp}/vurn_run.XXXXXX")
trap 'rm -rf "$work"' EXIT

# Lists every regular file of a tree with its digest, in path order.
tree_listing() { (cd "$1" && find . -type f -print0 | LC_ALL=C sort -z | xargs -0 -r sha256sum); }

echo "== version"
"$bin" --version
"$bin" --self-test
echo "== pack $folder (profile $profile)"
"$bin" --pack-folder "$folder" --archive "$work/sample.vurn" --profile "$profile" --perf-report "$work/perf.json"
echo "== verify (no-write restore, scalar build)"
"$scalar" --verify "$work/sample.vurn" --verify=safe
echo "== extract"
"$bin" --extract "$work/sample.vurn" --output "$work/restored"
if [ "$(tree_listing "$folder")" = "$(tree_listing "$work/restored")" ]; then
  echo "restored_tree_identical=true"
else
  echo "restored_tree_identical=false" >&2
  exit 1
fi
echo "files=$(tree_listing "$folder" | wc -l) input_bytes=$(find "$folder" -type f -printf '%s\n' | awk '{s+=$1} END {print s+0}') archive_bytes=$(stat -c %s "$work/sample.vurn")"
