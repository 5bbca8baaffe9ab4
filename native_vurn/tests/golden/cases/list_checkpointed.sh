# Files restored from chunks list the method "chunked".
"$VURN" --pack --input data --archive c.vurn --oracle-plan plan.json >/dev/null && "$VURN" --list c.vurn
