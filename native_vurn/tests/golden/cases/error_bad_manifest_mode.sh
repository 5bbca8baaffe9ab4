# The message holds none of the classified texts: exit 5 (internal).
"$VURN" --pack --input data --archive x.vurn --oracle-plan plan.json --manifest-mode yaml
