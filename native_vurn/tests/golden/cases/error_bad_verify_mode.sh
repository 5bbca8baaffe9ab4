"$VURN" --verify a.vurn --verify=paranoid
