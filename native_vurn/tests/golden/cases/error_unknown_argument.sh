"$VURN" --list a.vurn --colour
