# Into an existing folder the file keeps its own name; "output=" shows the resolved target.
mkdir folder && "$VURN" --extract-file a.vurn --path "docs/notes with space.txt" --output folder && ls folder
