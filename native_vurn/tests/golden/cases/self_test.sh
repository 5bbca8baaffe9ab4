"$VURN" --self-test
