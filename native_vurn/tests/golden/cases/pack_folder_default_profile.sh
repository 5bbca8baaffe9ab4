# The default profile (auto-mixed) verifies without writing and writes the plan report beside
# the archive and the plan summary and matrix into the archive's folder.
"$VURN" --pack-folder data --archive out/p.vurn && ls out
