#pragma once

// Symbols of libkelpak are hidden unless marked with KELPAK_EXPORT.
#if defined(KELPAK_BUILDING_LIBRARY)
#define KELPAK_EXPORT __attribute__((visibility("default")))
#else
#define KELPAK_EXPORT
#endif
