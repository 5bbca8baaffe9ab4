"$VURN" --update-files a.vurn --input updates.json && "$VURN" --list a.vurn
