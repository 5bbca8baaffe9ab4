"$VURN" --rename-file a.vurn --path README.md --to docs/README.md --verify=off && "$VURN" --list a.vurn
