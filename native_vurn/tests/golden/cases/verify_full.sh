# A bare --verify <archive> restores with writes into a scratch folder and removes it.
"$VURN" --verify a.vurn && ls
