head -c 1000 a.vurn > cut.vurn && "$VURN" --verify cut.vurn --verify=safe
