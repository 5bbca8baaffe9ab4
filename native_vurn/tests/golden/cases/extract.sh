"$VURN" --extract a.vurn --output restored && diff -r data restored && echo same-tree
