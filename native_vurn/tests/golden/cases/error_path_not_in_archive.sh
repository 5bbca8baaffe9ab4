"$VURN" --extract-file a.vurn --path no/such.txt --output -
