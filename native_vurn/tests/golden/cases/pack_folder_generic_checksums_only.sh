"$VURN" --pack-folder data --archive out/p.vurn --profile generic --verify=checksums-only
