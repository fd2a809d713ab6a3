#pragma once

#include "kelpak/kelpak_export.h"

#include <QString>

class QIODevice;

namespace kelpak {

// File helpers of the archive writer.
class KELPAK_EXPORT FSUtils
{
public:
    // Copies `source` to its end into `target` in chunks of `chunkSize` bytes
    // and returns the number of bytes written. A read error ends the copy like
    // the end of the data does (callers compare the count with what they
    // expect); a target that takes no bytes throws std::runtime_error.
    static qint64 copy(QIODevice& source, QIODevice& target, qint64 chunkSize);

    // Whether a file of this name holds media (audio, video, images), which
    // gains nothing from compression: a MIME type name is judged by its
    // prefix, any other name by its extension.
    static bool isMediaFileName(const QString& name);
};

} // namespace kelpak
