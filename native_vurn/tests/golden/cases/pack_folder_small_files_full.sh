# --verify=full: the packer restores into its own check folder; nothing is left beside the archive.
"$VURN" --pack-folder data --archive out/p.vurn --profile small-files --verify=full && ls out
