"$VURN" --delete-file a.vurn --path empty.txt --verify=checksums-only && "$VURN" --list a.vurn
