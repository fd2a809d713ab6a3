/*
 * Copies between Qt devices through a buffer of bounded size, and opens only regular files for
 * reading. On Unix the file type is checked before and after opening, and the descriptor is handed
 * to a QFile.
 */
#include "QFS.h"

#include "core/ArchiveException.h"

#include <QFile>
#include <QFileInfo>
#include <QIODevice>

#include <vector>

#ifdef Q_OS_UNIX
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#endif

qint64 QFS::copy(QIODevice& source, QIODevice& target, qint64 chunkSize, qint64 limit)
{
    // The buffer is never larger than the limit: with limit 100 and chunk 1 MiB, it holds 100
    // bytes.
    const qint64 bufferSize = limit < 0 ? chunkSize : qMin(chunkSize, limit);
    // At least one byte, so the vector is never empty when the chunk size or the limit is zero;
    // with limit 0 the loop does not run.
    std::vector<char> buffer(size_t(qMax<qint64>(bufferSize, 1)));
    qint64 total = 0;
    while (limit < 0 || total < limit) {
        // With limit 2.5 MiB and chunk 1 MiB, the reads ask for 1, 1 and then 0.5 MiB, so the
        // source is never asked past the limit.
        const qint64 wanted = limit < 0 ? qint64(buffer.size()) : qMin(qint64(buffer.size()), limit - total);
        const qint64 got = source.read(buffer.data(), wanted);
        if (got < 0)
            throw ArchiveException(readFailedCode, QStringLiteral("QFS cannot read from source device"));
        if (got == 0)
            break;
        qint64 done = 0;
        while (done < got) {
            const qint64 written = target.write(buffer.data() + done, got - done);
            // Zero written counts as a failure too; otherwise the inner loop would never end.
            if (written <= 0)
                throw ArchiveException(writeFailedCode, QStringLiteral("QFS cannot write into target device"));
            done += written;
        }
        total += got;
    }
    return total;
}

std::unique_ptr<QFile> QFS::openRegularFile(const QString& path)
{
#ifdef Q_OS_UNIX
    // Converted to the local 8-bit file name that stat and open take.
    const QByteArray name = QFile::encodeName(path);
    struct stat status;
    // Checked before opening, so that no device is opened at all, and again
    // on what was opened, in case the name was replaced in between; a pipe
    // put there meanwhile does not block the opening.
    if (name.isEmpty() || ::stat(name.constData(), &status) != 0 || !S_ISREG(status.st_mode))
        return nullptr;
    // O_NONBLOCK keeps the call from waiting when a pipe has replaced the file since the stat;
    // O_CLOEXEC keeps the descriptor out of child processes.
    const int descriptor = ::open(name.constData(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (descriptor < 0)
        return nullptr;
    // fstat checks the object actually opened, not whatever the name points at now.
    if (::fstat(descriptor, &status) != 0 || !S_ISREG(status.st_mode)) {
        ::close(descriptor);
        return nullptr;
    }
    // Blocking mode is restored so reads behave as usual; if the flags cannot be read, they are
    // left as they are.
    const int flags = ::fcntl(descriptor, F_GETFL);
    if (flags != -1)
        ::fcntl(descriptor, F_SETFL, flags & ~O_NONBLOCK);
    auto file = std::make_unique<QFile>();
    // AutoCloseHandle gives the QFile ownership of the descriptor; only when its open fails is the
    // descriptor closed here.
    if (!file->open(descriptor, QIODevice::ReadOnly, QFileDevice::AutoCloseHandle)) {
        ::close(descriptor);
        return nullptr;
    }
    return file;
#else
    // Off Unix, the type is checked by name only, before the open.
    if (!QFileInfo(path).isFile())
        return nullptr;
    auto file = std::make_unique<QFile>(path);
    if (!file->open(QIODevice::ReadOnly))
        return nullptr;
    return file;
#endif
}
