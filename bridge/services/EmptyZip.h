#pragma once

#include <QString>

// True for a zip archive without entries: nothing but the end record of an
// empty central directory (and its comment). The zip library refuses to open
// such an archive for reading, though it is a valid one.
bool isEmptyZip(const QString& path);
