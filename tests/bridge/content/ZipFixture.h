#pragma once

// Writes small zip archives for the tests, entry by entry, through QuaZip.

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <QByteArray>
#include <QFile>
#include <QList>
#include <QString>

#include <zlib.h>

struct FixtureEntry {
    QString name;
    QByteArray content;
    bool encrypted = false;
    bool stored = false; // no compression, so the bytes stand as they are in the file
};

inline bool writeZip(const QString& path, const QList<FixtureEntry>& entries,
                     const QByteArray& password = QByteArray())
{
    QFile::remove(path);
    QuaZip zip(path);
    zip.setUtf8Enabled(true);
    zip.setDataDescriptorWritingEnabled(false);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const FixtureEntry& e : entries) {
        QuaZipFile file(&zip);
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(e.content.constData()),
                                          uInt(e.content.size())));
        const char* key = e.encrypted ? password.constData() : nullptr;
        if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(e.name), key, crc,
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

// Flips one byte of the file at the first place where marker stands.
inline bool corruptAt(const QString& path, const QByteArray& marker)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const int at = bytes.indexOf(marker);
    if (at < 0)
        return false;
    bytes[at] = char(bytes[at] ^ 0x5a);
    file.seek(0);
    return file.write(bytes) == bytes.size();
}
