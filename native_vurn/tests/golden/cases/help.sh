# --help prints the usage text and exits 0; arguments after it are not looked at.
"$VURN" --help --no-such-option
