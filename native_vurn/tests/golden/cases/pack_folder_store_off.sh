"$VURN" --pack-folder data --archive out/p.vurn --profile store --verify=off && ls out
