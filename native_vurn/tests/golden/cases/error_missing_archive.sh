"$VURN" --list missing.vurn
