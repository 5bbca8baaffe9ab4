# The experimental manifest modes choose the bundle manifest version that --inspect reports.
"$VURN" --pack-folder data --archive v5.vurn --profile small-files --manifest-mode p9-v5-experimental >/dev/null &&
"$VURN" --inspect v5.vurn &&
"$VURN" --pack-folder data --archive v4.vurn --profile small-files --manifest-mode=p9-v4-experimental >/dev/null &&
"$VURN" --inspect v4.vurn | grep "^version="
