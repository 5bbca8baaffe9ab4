# An unknown argument before --help fails before the help is met.
"$VURN" --no-such-option --help
