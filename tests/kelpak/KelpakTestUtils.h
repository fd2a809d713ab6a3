#pragma once

// Helpers shared by the libkelpak tests: fixture files, big-endian byte
// builders for hand-written archives, and chunked reading.

#include <QByteArray>
#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QIODevice>
#include <QRandomGenerator>
#include <QString>
#include <QtEndian>

#include <functional>
#include <stdexcept>

#include <zlib.h>

namespace kelpaktest {

inline QByteArray md5(const QByteArray& data)
{
    return QCryptographicHash::hash(data, QCryptographicHash::Md5);
}

inline bool writeFile(const QString& path, const QByteArray& data)
{
    QFileInfo(path).absoluteDir().mkpath(QStringLiteral("."));
    QFile file(path);
    return file.open(QIODevice::WriteOnly | QIODevice::Truncate) && file.write(data) == data.size();
}

inline QByteArray readFile(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

// Text-like bytes that compress well but not trivially.
inline QByteArray textBytes(qint64 size, quint32 seed = 1)
{
    static const char* words[] = {"lesson ", "answer ", "the ", "quiz ", "<div class=\"page\">", "</div>\n",
                                  "function ", "return ", "{ ", "} ", "var ", "score ", "= ", "; "};
    QRandomGenerator random(seed);
    QByteArray out;
    out.reserve(int(size) + 32);
    while (out.size() < size)
        out += words[random.bounded(int(sizeof words / sizeof *words))];
    out.truncate(int(size));
    return out;
}

inline QByteArray randomBytes(qint64 size, quint32 seed = 2)
{
    QRandomGenerator random(seed);
    QByteArray out(int(size), Qt::Uninitialized);
    for (int i = 0; i < out.size(); ++i)
        out[i] = char(random.generate() & 0xFF);
    return out;
}

// Big-endian builders, written from the format by hand (no QDataStream).
inline QByteArray be16(qint16 v)
{
    QByteArray b(2, Qt::Uninitialized);
    qToBigEndian<qint16>(v, b.data());
    return b;
}
inline QByteArray be32(quint32 v)
{
    QByteArray b(4, Qt::Uninitialized);
    qToBigEndian<quint32>(v, b.data());
    return b;
}
inline QByteArray be64(qint64 v)
{
    QByteArray b(8, Qt::Uninitialized);
    qToBigEndian<qint64>(v, b.data());
    return b;
}
// A QString as QDataStream writes it: byte length, then UTF-16 big-endian.
inline QByteArray str(const QString& s)
{
    if (s.isNull())
        return be32(0xFFFFFFFFu);
    QByteArray b = be32(quint32(s.size() * 2));
    for (QChar c : s) {
        b += char(c.unicode() >> 8);
        b += char(c.unicode() & 0xFF);
    }
    return b;
}
inline QByteArray bytes(const QByteArray& a)
{
    if (a.isNull())
        return be32(0xFFFFFFFFu);
    return be32(quint32(a.size())) + a;
}
inline QByteArray header(qint16 version, qint64 treeOffset, qint64 dataOffset)
{
    return str(QStringLiteral("KELPAK")) + be16(version) + be64(treeOffset) + be64(dataOffset);
}
// The start of an entry record, up to and including its child count; the
// children's records and then bytes(hash) follow.
inline QByteArray recordHead(const QString& name, qint64 offset, qint64 size, qint32 options, quint32 children)
{
    return str(name) + be64(offset) + be64(size) + be32(quint32(options)) + be32(children);
}
inline QByteArray fileRecord(const QString& name, qint64 offset, qint64 size, qint32 options, const QByteArray& hash)
{
    return recordHead(name, offset, size, options, 0) + bytes(hash);
}
// One compressed page made with zlib directly: length, uncompressed size, zlib stream.
inline QByteArray page(const QByteArray& data, quint32 declaredSize)
{
    uLongf length = compressBound(uLong(data.size()));
    QByteArray z(int(length), Qt::Uninitialized);
    compress2(reinterpret_cast<Bytef*>(z.data()), &length, reinterpret_cast<const Bytef*>(data.constData()),
              uLong(data.size()), 9);
    z.resize(int(length));
    const QByteArray body = be32(declaredSize) + z;
    return be32(quint32(body.size())) + body;
}
inline QByteArray page(const QByteArray& data)
{
    return page(data, quint32(data.size()));
}

// Reads a device to its end in reads of `chunk` bytes. Stops at 0 or -1 and
// after `maxCalls` calls; `ok` tells whether the end came without an error.
inline QByteArray readInChunks(QIODevice* device, qint64 chunk, bool* ok = nullptr, qint64 maxCalls = 100000000)
{
    QByteArray out;
    QByteArray buffer(int(chunk), Qt::Uninitialized);
    bool good = false;
    for (qint64 calls = 0; calls < maxCalls; ++calls) {
        const qint64 n = device->read(buffer.data(), chunk);
        if (n < 0)
            break;
        if (n == 0) {
            good = true;
            break;
        }
        out.append(buffer.constData(), int(n));
    }
    if (ok)
        *ok = good;
    return out;
}

} // namespace kelpaktest

namespace kelpaktest {

// Decodes a page-compressed stream with zlib directly; a null array when the
// framing or a page is wrong.
inline QByteArray decodePages(const QByteArray& stream)
{
    QByteArray out("");
    int at = 0;
    while (at < stream.size()) {
        if (stream.size() - at < 8)
            return QByteArray();
        const quint32 length = qFromBigEndian<quint32>(stream.constData() + at);
        if (length < 4 || length > quint32(stream.size() - at - 4))
            return QByteArray();
        const quint32 declared = qFromBigEndian<quint32>(stream.constData() + at + 4);
        QByteArray pageData(int(declared), Qt::Uninitialized);
        uLongf produced = declared;
        if (uncompress(reinterpret_cast<Bytef*>(pageData.data()), &produced,
                       reinterpret_cast<const Bytef*>(stream.constData() + at + 8), length - 4) != Z_OK
            || produced != declared)
            return QByteArray();
        out += pageData;
        at += 4 + int(length);
    }
    return out;
}

// The message of the std::runtime_error that f throws; empty when it throws none.
inline QString expectException(const std::function<void()>& f)
{
    try {
        f();
    } catch (const std::runtime_error& e) {
        return QString::fromUtf8(e.what());
    }
    return QString();
}

} // namespace kelpaktest
