"$VURN" --pack --input data --archive x.vurn --variant fastest
