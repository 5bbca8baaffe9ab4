"$VURN" --help-examples
