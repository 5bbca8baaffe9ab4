"$VURN" --extract-file a.vurn --path src/app.js --output got/app.js && cat got/app.js
