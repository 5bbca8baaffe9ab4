"$VURN" --extract hostile.vurn --output restored; code=$?; ls restored ../evil.txt 2>/dev/null; exit $code
