/*
 * Exports the library's version string, visible despite the library's hidden default visibility.
 */
#include "kelpak_export.h"

namespace kelpak {
KELPAK_EXPORT const char* libraryVersion() { return "1.0.0"; }
}
