"$VURN" --pack-folder data --archive x.vurn --profile turbo; code=$?; ls x.vurn 2>/dev/null; exit $code
