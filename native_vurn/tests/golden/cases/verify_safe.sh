"$VURN" --verify a.vurn --verify=safe
