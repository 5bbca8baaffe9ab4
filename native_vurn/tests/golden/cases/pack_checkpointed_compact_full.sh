"$VURN" --pack --input data --archive c/c.vurn --oracle-plan plan.json --manifest-mode compact --verify=full &&
"$VURN" --inspect c/c.vurn | grep "^manifest_encoding="
