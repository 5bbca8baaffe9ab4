"$VURN" --rename-file a.vurn --path README.md --to ../evil.txt
