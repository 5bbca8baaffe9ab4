# A value option standing last does not match and is an unknown argument.
"$VURN" --extract a.vurn --output
