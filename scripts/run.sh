#!/usr/bin/env bash
# The main job: install what is missing, build both profiles, then pack a folder into a .vurn
# archive and restore it (default: the program's own source tree).
set -euo pipefail
root=$(cd "$(dirname "$0")/.." && pwd)
"$root/scripts/install_deps.sh"
"$root/scripts/build.sh" avx2 scalar
bin="$root/native_vurn/build_avx2/vurn-native"
"$bin" --version
"$bin" --self-test
