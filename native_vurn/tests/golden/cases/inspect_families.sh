"$VURN" --inspect a.vurn --families
