#pragma once

// The library is built with hidden visibility: only what is marked with
// KELPAK_EXPORT is in its dynamic symbol table. Users of the library see the
// same declarations with default visibility.
#define KELPAK_EXPORT __attribute__((visibility("default")))
