"$VURN" --verify future.vurn
