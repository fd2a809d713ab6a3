#pragma once

// Plain files for the tests to set up and check.

#include <QByteArray>
#include <QString>

// Writes `content` to `path`, replacing the file and making its folders;
// false when the file cannot be written whole.
bool writeFile(const QString& path, const QByteArray& content);

// The bytes of the file at `path`; "<missing>" when it cannot be read, so
// that a missing file never passes for an empty one.
QByteArray readFile(const QString& path);
