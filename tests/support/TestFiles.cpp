/*
 * Whole-file helpers for tests: writing and reading files, building a WAV sound in memory, and
 * finding each file under a folder whose bytes match.
 */
#include "TestFiles.h"

#include <QDataStream>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>

bool writeFile(const QString& path, const QByteArray& content)
{
    // Makes the parent folders first. mkpath's result is not checked; a folder that cannot be made
    // shows up as the open below failing.
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    // A short write counts as failure, so a file that holds only part of the content never reports
    // true.
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

QByteArray wavSound(int milliseconds, quint32 seed)
{
    const quint32 rate = 8000;
    // At 8000 samples a second, 250 ms gives 2000 samples: 4000 data bytes and a RIFF size of 36 +
    // 4000 = 4036.
    const quint32 samples = rate * quint32(milliseconds) / 1000;
    QByteArray bytes;
    QDataStream out(&bytes, QIODevice::WriteOnly);
    out.setByteOrder(QDataStream::LittleEndian);
    out.writeRawData("RIFF", 4);
    out << quint32(36 + samples * 2);
    out.writeRawData("WAVEfmt ", 8);
    out << quint32(16) << quint16(1) << quint16(1) << rate << rate * 2 << quint16(2) << quint16(16);
    out.writeRawData("data", 4);
    out << quint32(samples * 2);
    quint32 noise = seed;
    for (quint32 i = 0; i < samples; ++i) {
        noise = noise * 1103515245u + 12345u;
        // Keeps ten bits of the state and shifts them to -512..511. Seed 0 writes only zero
        // samples.
        out << (seed == 0 ? qint16(0) : qint16(int((noise >> 16) & 0x3ff) - 512));
    }
    return bytes;
}

QStringList filesHolding(const QString& folder, const QByteArray& content)
{
    QStringList found;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::System | QDir::NoSymLinks,
                    QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString path = it.next();
        // The size is compared first, so only files of the right length are read.
        if (it.fileInfo().size() == content.size() && readFile(path) == content)
            found << path;
    }
    return found;
}
