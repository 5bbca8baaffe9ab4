# --input - reads standard input; a new path reports replaced_existing=false.
printf "from standard input" | "$VURN" --update-file a.vurn --path notes/stdin.txt --input - --verify=full &&
"$VURN" --extract-file a.vurn --path notes/stdin.txt --output -
