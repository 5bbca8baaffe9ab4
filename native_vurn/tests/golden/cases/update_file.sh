"$VURN" --update-file a.vurn --path src/app.js --input new.txt &&
"$VURN" --extract-file a.vurn --path src/app.js --output - && ls
