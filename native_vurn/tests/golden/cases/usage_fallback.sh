# No command: the usage text on standard output, exit 1, nothing on standard error.
"$VURN"
