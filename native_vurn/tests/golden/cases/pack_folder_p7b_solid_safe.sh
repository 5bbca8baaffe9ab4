"$VURN" --pack-folder data --archive out/p.vurn --profile p7b-solid --verify=safe
