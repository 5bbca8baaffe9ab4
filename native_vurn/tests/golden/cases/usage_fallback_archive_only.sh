# An archive but no reading command: the usage fallback as well.
"$VURN" --archive a.vurn
