// Replaced by the Code Update sources.
