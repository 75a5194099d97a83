// Filled in by this module's sources.
