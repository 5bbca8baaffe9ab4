"$VURN" --pack --input data --archive c.vurn --oracle-plan plan.json >/dev/null &&
"$VURN" --inspect c.vurn --why src/app.js
