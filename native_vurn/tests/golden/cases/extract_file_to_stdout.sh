# "-" writes the raw bytes and nothing else.
"$VURN" --extract-file a.vurn --path src/app.js --output -
