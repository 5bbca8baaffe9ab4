"$VURN" --list a.vurn
