"$VURN" --inspect a.vurn --why no/such/file.txt
