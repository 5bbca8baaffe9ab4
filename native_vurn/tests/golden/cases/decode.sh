"$VURN" --decode --archive a.vurn --output decoded --verify=safe && diff -r data decoded && echo same-tree
