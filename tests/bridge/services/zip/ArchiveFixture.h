#pragma once

// Reads back the zip archives of the zip tool's tests, through QuaZip; they
// are written with ZipFixture.h.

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

// Rewrites the uncompressed size that the archive at `path` declares for its
// entry `name`, in the central directory and in the entry's local header
// (archives without data descriptors or 64-bit extensions, as ZipFixture
// writes them by default). The content stays as it is: the archive then
// declares more, or less, than the entry holds.
inline bool declareEntrySize(const QString& path, const QString& name, quint32 size)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    auto u16 = [&bytes](int at) { return quint32(quint8(bytes.at(at))) | quint32(quint8(bytes.at(at + 1))) << 8; };
    auto u32 = [&](int at) { return u16(at) | u16(at + 2) << 16; };
    auto put32 = [&bytes](int at, quint32 value) {
        for (int i = 0; i < 4; ++i)
            bytes[at + i] = char((value >> (8 * i)) & 0xff);
    };
    const QByteArray wanted = name.toUtf8();
    bool found = false;
    for (int at = bytes.indexOf("PK\x01\x02"); at >= 0 && at + 46 <= bytes.size();
         at = bytes.indexOf("PK\x01\x02", at + 4)) {
        const int nameLength = int(u16(at + 28));
        if (bytes.mid(at + 46, nameLength) != wanted)
            continue;
        const int local = int(u32(at + 42));
        if (local + 30 > bytes.size() || bytes.mid(local, 4) != QByteArray("PK\x03\x04"))
            return false;
        put32(at + 24, size);
        put32(local + 22, size);
        found = true;
    }
    return found && file.seek(0) && file.write(bytes) == bytes.size();
}

// An archive whose one entry `name` holds `size` zeros, written in chunks at
// the fastest compression: a small file whose entry takes a while to
// extract. False when any step fails.
inline bool writeZerosArchive(const QString& path, const QString& name, qint64 size)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    QuaZipFile file(&zip);
    if (!file.open(QIODevice::WriteOnly, QuaZipNewInfo(name), nullptr, 0, Z_DEFLATED, Z_BEST_SPEED))
        return false;
    const QByteArray zeros(1 << 20, '\0');
    for (qint64 done = 0; done < size; done += zeros.size()) {
        if (file.write(zeros.constData(), qMin<qint64>(zeros.size(), size - done)) <= 0)
            return false;
    }
    file.close();
    zip.close();
    return file.getZipError() == 0 && zip.getZipError() == 0;
}

// Each entry of the archive as "name crc compressed-size uncompressed-size
// method", in archive order; empty when the archive cannot be read.
inline QStringList entryFacts(const QString& path)
{
    QStringList facts;
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return facts;
    for (const QuaZipFileInfo64& info : zip.getFileInfoList64())
        facts << QStringLiteral("%1 %2 %3 %4 %5")
                     .arg(info.name)
                     .arg(info.crc)
                     .arg(info.compressedSize)
                     .arg(info.uncompressedSize)
                     .arg(info.method);
    return facts;
}
