# --inspect followed by --archive reads the same archive.
"$VURN" --inspect --archive a.vurn
