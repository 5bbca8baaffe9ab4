"$VURN" --analyze-folder data --plan-report plan_out.json --output analysis && ls analysis
