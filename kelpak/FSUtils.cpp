/*
 * Holds the archive writer's file helpers. copy moves a device's bytes in bounded chunks.
 * isMediaFileName tells media names apart, first by MIME type name and then by extension.
 */
#include "kelpak/FSUtils.h"

#include <QIODevice>
#include <QMimeDatabase>
#include <QStringList>
#include <QVector>

#include <stdexcept>

namespace kelpak {

qint64 FSUtils::copy(QIODevice& source, QIODevice& target, qint64 chunkSize)
{
    if (chunkSize <= 0)
        throw std::invalid_argument("FSUtils::copy needs a positive chunk size");
    // The chunk is capped at 64 MiB, so a huge chunkSize cannot make the buffer that large.
    QVector<char> buffer(int(qMin<qint64>(chunkSize, 64 * 1024 * 1024)));
    qint64 total = 0;
    for (;;) {
        const qint64 got = source.read(buffer.data(), buffer.size());
        // Both end of data (0) and a read error (-1) stop the copy, and the count returned shows
        // how far it got.
        if (got < 1)
            return total;
        qint64 written = 0;
        // The inner loop retries partial writes until the whole chunk is taken.
        while (written < got) {
            const qint64 n = target.write(buffer.constData() + written, got - written);
            if (n <= 0)
                throw std::runtime_error(QStringLiteral("Target device cannot be written").toStdString());
            written += n;
        }
        total += written;
    }
}

bool FSUtils::isMediaFileName(const QString& name)
{
    static const QStringList mediaPrefixList = {
        QStringLiteral("audio"), QStringLiteral("video"), QStringLiteral("image")};
    static const QStringList mediaExtList = {
        QStringLiteral(".webm"), QStringLiteral(".mp4"), QStringLiteral(".oga"),
        QStringLiteral(".ogg"), QStringLiteral(".mp3"), QStringLiteral(".jpg"),
        QStringLiteral(".jpeg"), QStringLiteral(".gif"), QStringLiteral(".png")};

    // For a string that is not a known MIME type name, Qt returns an invalid type with an empty
    // name. For example, "image/png" is judged by its prefix, while "photo.JPG" falls through to
    // the extension list and matches ".jpg".
    const QString mimeName = QMimeDatabase().mimeTypeForName(name).name();
    if (!mimeName.isEmpty()) {
        for (const QString& prefix : mediaPrefixList) {
            if (mimeName.startsWith(prefix, Qt::CaseInsensitive))
                return true;
        }
        return false;
    }
    for (const QString& ext : mediaExtList) {
        if (name.endsWith(ext, Qt::CaseInsensitive))
            return true;
    }
    return false;
}

} // namespace kelpak
