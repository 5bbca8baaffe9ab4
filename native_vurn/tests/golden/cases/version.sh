# --version: ten key=value lines, exit 0.
"$VURN" --version
