"$VURN" --inspect a.vurn --why src/app.js && "$VURN" --inspect a.vurn --why logs/big.log
