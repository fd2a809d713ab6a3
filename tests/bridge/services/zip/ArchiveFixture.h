#pragma once

// Small zip archives for the zip tool's tests, written and read back through
// QuaZip.

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QPair>
#include <QString>
#include <QStringList>

#include <zlib.h>

struct FixtureEntry {
    QString name;
    QByteArray content;
    bool stored = false;     // no compression: the bytes stand in the file as they are
    QString comment;
    QByteArray password;     // encrypted with it when not empty
};

inline quint32 crcOf(const QByteArray& bytes)
{
    return quint32(crc32(0, reinterpret_cast<const Bytef*>(bytes.constData()), uInt(bytes.size())));
}

inline bool writeArchive(const QString& path, const QList<FixtureEntry>& entries)
{
    QFile::remove(path);
    QuaZip zip(path);
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const FixtureEntry& e : entries) {
        QuaZipFile file(&zip);
        QuaZipNewInfo info(e.name);
        info.comment = e.comment;
        const char* password = e.password.isEmpty() ? nullptr : e.password.constData();
        if (!file.open(QIODevice::WriteOnly, info, password, crcOf(e.content),
                       e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION))
            return false;
        file.write(e.content);
        file.close();
        if (file.getZipError() != 0)
            return false;
    }
    zip.close();
    return zip.getZipError() == 0;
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

// Flips one byte of the file at the `occurrence`-th place (from 0) where
// `marker` stands.
inline bool corruptAt(const QString& path, const QByteArray& marker, int occurrence = 0)
{
    QByteArray bytes = fileBytes(path);
    int at = -1;
    for (int i = 0; i <= occurrence; ++i) {
        at = bytes.indexOf(marker, at + 1);
        if (at < 0)
            return false;
    }
    bytes[at] = char(bytes[at] ^ 0x5a);
    return writeBytes(path, bytes);
}
