"$VURN" --run-golden-regression
