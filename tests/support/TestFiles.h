#pragma once

// Plain files for the tests to set up and check.

#include <QByteArray>
#include <QString>
#include <QStringList>

// Writes `content` to `path`, replacing the file and making its folders;
// false when the file cannot be written whole.
bool writeFile(const QString& path, const QByteArray& content);

// The bytes of the file at `path`; "<missing>" when it cannot be read, so
// that a missing file never passes for an empty one.
QByteArray readFile(const QString& path);

// A 16-bit mono WAV sound of `milliseconds` at 8 kHz: silent, or with a
// `seed` quiet noise, whose bytes no sound of another seed holds.
QByteArray wavSound(int milliseconds, quint32 seed = 0);

// Every file below `folder` (links not followed) whose whole content is
// `content`.
QStringList filesHolding(const QString& folder, const QByteArray& content);
