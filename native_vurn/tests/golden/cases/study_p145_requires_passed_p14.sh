mkdir out; printf "Status: \`failed\`\n" > out/native_vurn_p14_summary.md; "$VURN" --run-p14-release-package --output out; code=$?; find out dist 2>/dev/null; exit $code
