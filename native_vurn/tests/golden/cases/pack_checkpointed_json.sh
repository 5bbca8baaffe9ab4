# The checkpointed variant prints its own report and writes the phase-2A reports beside the archive.
"$VURN" --pack --input data --archive c/c.vurn --oracle-plan plan.json && ls c
