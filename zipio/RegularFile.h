#pragma once

#include <memory>

class QFile;
class QString;

// Opening the files that may be read as plain files.
namespace RegularFile {

// Opens the file `path` for reading when it is a regular file (also
// through a link); null for anything else or a file that cannot be
// opened. A device, a pipe or a socket is refused without reading from
// it: /dev/zero never ends, and opening a pipe without writer blocks.
std::unique_ptr<QFile> open(const QString& path);

// Whether a new file may be moved into the place of `path`: nothing is
// there yet, or a regular file (also through a link). A folder, a device,
// a pipe or a socket is kept. Nothing is opened, so nothing blocks.
bool isRegularOrAbsent(const QString& path);

} // namespace RegularFile
