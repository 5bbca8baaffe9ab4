# --hw-status wins over every other action given with it.
"$VURN" --hw-status --self-test --list a.vurn
