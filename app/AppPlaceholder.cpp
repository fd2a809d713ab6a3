// Keeps kelshellcore non-empty until the shell's own sources land.
