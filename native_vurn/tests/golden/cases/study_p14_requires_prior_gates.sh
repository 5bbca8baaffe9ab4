"$VURN" --run-p14-release-candidate --input data --output out; code=$?; find out dist 2>/dev/null; exit $code
