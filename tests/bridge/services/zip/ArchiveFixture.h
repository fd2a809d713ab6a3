#pragma once

// Reads back the zip archives of the zip tool's tests, through QuaZip; they
// are written with ZipFixture.h.

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <zlib.h>

inline quint32 crcOf(const QByteArray& bytes)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size())));
}

// Every entry of the archive, name and content, in archive order; an entry
// that cannot be read makes the whole list empty.
inline QList<QPair<QString, QByteArray>> readArchive(const QString& path)
{
    QList<QPair<QString, QByteArray>> result;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return result;
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly))
            return {};
        const QByteArray content = file.readAll();
        file.close();
        if (file.getZipError() != 0)
            return {};
        result.append({zip.getCurrentFileName(), content});
    }
    return zip.getZipError() == 0 ? result : QList<QPair<QString, QByteArray>>();
}

inline QStringList entryNames(const QString& path)
{
    QStringList names;
    for (const auto& entry : readArchive(path))
        names << entry.first;
    return names;
}

inline QByteArray fileBytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

inline bool writeBytes(const QString& path, const QByteArray& bytes)
{
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate)
        && file.write(bytes) == bytes.size();
}
