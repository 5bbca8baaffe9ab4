// (unit under construction)
