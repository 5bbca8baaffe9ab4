# "off", "checksums-only" and "full" all run the writing restore.
for mode in off checksums-only full; do "$VURN" --verify=$mode --verify a.vurn || exit; done
