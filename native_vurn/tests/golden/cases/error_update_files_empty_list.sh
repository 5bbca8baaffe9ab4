printf "{\"updates\":[]}" > empty.json && "$VURN" --update-files a.vurn --input empty.json
