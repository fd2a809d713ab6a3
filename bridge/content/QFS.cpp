#include "QFS.h"

#include "ArchiveException.h"

#include <QIODevice>

#include <vector>

qint64 QFS::copy(QIODevice& source, QIODevice& target, qint64 chunkSize)
{
    std::vector<char> buffer(size_t(qMax<qint64>(chunkSize, 1)));
    qint64 total = 0;
    for (;;) {
        const qint64 got = source.read(buffer.data(), qint64(buffer.size()));
        if (got < 0)
            throw ArchiveException(-106, QStringLiteral("QFS cannot read from source device"));
        if (got == 0)
            return total;
        qint64 done = 0;
        while (done < got) {
            const qint64 written = target.write(buffer.data() + done, got - done);
            if (written <= 0)
                throw ArchiveException(-100, QStringLiteral("QFS cannot write into target device"));
            done += written;
        }
        total += got;
    }
}
