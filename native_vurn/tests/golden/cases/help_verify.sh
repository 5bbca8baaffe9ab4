"$VURN" --help-verify
