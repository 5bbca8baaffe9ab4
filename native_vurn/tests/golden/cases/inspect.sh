"$VURN" --inspect a.vurn
