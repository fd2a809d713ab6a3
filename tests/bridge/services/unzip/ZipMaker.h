#pragma once

#include <QByteArray>
#include <QList>
#include <QString>

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipnewinfo.h>

#include <zlib.h>

// Writes zip archives for the unzip tests, entry names exactly as given
// (hostile ones included).
struct ZipEntry {
    QString name;
    QByteArray data;
    // Unix mode in the high 16 bits of the external attributes; 0 for none.
    quint32 unixMode = 0;
    QByteArray password;
    // Stored without compression, so the bytes lie in the archive as they are.
    bool stored = false;
};

inline ZipEntry symlinkEntry(const QString& name, const QByteArray& linkTarget)
{
    ZipEntry entry{name, linkTarget};
    entry.unixMode = 0120777;
    return entry;
}

inline bool makeZip(const QString& path, const QList<ZipEntry>& entries)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipEntry& entry : entries) {
        QuaZipNewInfo info(entry.name);
        info.externalAttr = entry.unixMode << 16;
        const quint32 crc = crc32(0, reinterpret_cast<const Bytef*>(entry.data.constData()),
                                  static_cast<uInt>(entry.data.size()));
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::WriteOnly, info,
                       entry.password.isEmpty() ? nullptr : entry.password.constData(), crc,
                       entry.stored ? 0 : Z_DEFLATED))
            return false;
        if (file.write(entry.data) != entry.data.size())
            return false;
        file.close();
        if (file.getZipError() != ZIP_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == ZIP_OK;
}
