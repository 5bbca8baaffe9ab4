"$VURN" --extract a.vurn
