# A flipped payload byte: refused before anything is written.
"$VURN" --extract corrupt.vurn --output restored; code=$?; ls restored 2>/dev/null; exit $code
