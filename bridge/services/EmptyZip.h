#pragma once

#include <QString>

class QIODevice;

// True for a zip archive without entries: nothing but the end record of an
// empty central directory (and its comment). The zip library refuses to open
// such an archive for reading, though it is a valid one.
//
// `file` is a file open for reading, read from its start; `path` is opened
// only when it is a regular file.
bool isEmptyZip(QIODevice& file);
bool isEmptyZip(const QString& path);
