"$VURN" --pack --input data --archive g.vurn --variant greedy_event_local --schedule reversed
