/*
 * Copies bytes between two Qt devices through one buffer: the four-argument form hands over to the
 * stoppable one with no stop flag. That one reads chunks until the source ends or the limit is
 * reached, and writes each chunk until the target has taken all of it.
 */
#include "DeviceCopy.h"

#include "core/ArchiveException.h"

#include <QIODevice>

#include <vector>

qint64 DeviceCopy::copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit)
{
    return copy(source, target, chunkSize, limit, nullptr);
}

qint64 DeviceCopy::copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit,
                        const std::atomic<bool>* stop)
{
    const qint64 bufferSize = limit < 0 ? chunkSize : qMin(chunkSize, limit);
    // A limit of zero gives a buffer size of zero; the buffer is kept at one byte at least so that
    // data() points somewhere, though the loop then reads nothing.
    std::vector<char> buffer(size_t(qMax<qint64>(bufferSize, 1)));
    qint64 total = 0;
    while (limit < 0 || total < limit) {
        if (stop && stop->load())
            throw ArchiveException(stoppedCode, QStringLiteral("the copy was asked to stop"));
        // With a limit the last read asks only for what is left: a 2.5 MiB limit in 1 MiB chunks
        // asks for 1, 1, then 0.5 MiB.
        const qint64 wanted = limit < 0 ? qint64(buffer.size()) : qMin(qint64(buffer.size()), limit - total);
        const qint64 got = source.read(buffer.data(), wanted);
        if (got < 0)
            throw ArchiveException(readFailedCode, QStringLiteral("QFS cannot read from source device"));
        if (got == 0)
            break;
        qint64 done = 0;
        while (done < got) {
            const qint64 written = target.write(buffer.data() + done, got - done);
            if (written <= 0)
                throw ArchiveException(writeFailedCode, QStringLiteral("QFS cannot write into target device"));
            done += written;
        }
        total += got;
    }
    return total;
}
