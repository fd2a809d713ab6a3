/*
 * Decodes one serialized entry subtree from a QDataStream and rejects malformed data by throwing.
 * readRecord recurses once per child, reading fields through readU32, readI64, readName and
 * readHash. Each of these routes a short read to fail(), which sets the stream status before it
 * throws. bytesLeft compares the claimed counts and lengths with the device's remaining size,
 * which the constructor records once.
 */
#include "kelpak/EntryRecordReader.h"

#include <QDataStream>
#include <QIODevice>
#include <QtEndian>

#include <limits>
#include <stdexcept>

namespace kelpak {

namespace {
// QDataStream writes this length for a null QString or QByteArray.
constexpr quint32 NullLength = 0xFFFFFFFFu;
}

EntryRecordReader::EntryRecordReader(QDataStream& in)
    : m_in(in)
{
    const QIODevice* device = m_in.device();
    // Without a device m_end stays 0, so bytesLeft returns 0 and any non-empty name, hash or child
    // list is refused.
    if (device)
        m_end = device->isSequential() ? -1 : device->size();
}

Entry EntryRecordReader::read()
{
    if (m_in.status() != QDataStream::Ok)
        fail(QStringLiteral("stream not readable"));
    return readRecord(0);
}

Entry EntryRecordReader::readRecord(int depth)
{
    // The root is read at depth 0, so up to 257 levels are accepted before recursion stops.
    if (depth > MaxDepth)
        fail(QStringLiteral("folders nested too deeply"));

    Entry entry;
    entry.m_name = readName();
    const qint64 offset = readI64();
    const qint64 size = readI64();
    const auto options = Entry::Options(QFlag(int(qint32(readU32()))));
    const quint32 childCount = readU32();
    // Each child needs at least MinRecordSize (32) bytes, so with 320 bytes left at most 10
    // children pass this check.
    if (qint64(childCount) > bytesLeft() / MinRecordSize)
        fail(QStringLiteral("child count %1 larger than the data left").arg(childCount));

    QVector<Entry> children;
    // The reservation is capped, so even a count that passed the check cannot allocate a large
    // vector up front.
    children.reserve(int(qMin<quint32>(childCount, 1024)));
    for (quint32 i = 0; i < childCount; ++i)
        children.append(readRecord(depth + 1));
    entry.m_hash = readHash();

    // A folder keeps its children and no window; a file keeps its window and
    // no children. Both keep the option bits as stored.
    if (options.testFlag(Entry::Directory)) {
        entry.m_children = children;
    } else {
        if (offset < 0 || size < 0)
            fail(QStringLiteral("negative offset or size of '%1'").arg(entry.m_name));
        entry.m_offset = offset;
        entry.m_size = size;
    }
    entry.m_options = options;
    return entry;
}

quint32 EntryRecordReader::readU32()
{
    quint32 value = 0;
    m_in >> value;
    if (m_in.status() != QDataStream::Ok)
        fail(QStringLiteral("truncated entry record"));
    return value;
}

qint64 EntryRecordReader::readI64()
{
    qint64 value = 0;
    m_in >> value;
    if (m_in.status() != QDataStream::Ok)
        fail(QStringLiteral("truncated entry record"));
    return value;
}

QString EntryRecordReader::readName()
{
    const quint32 length = readU32();
    if (length == NullLength)
        return QString();
    // Names are stored as UTF-16 code units, 2 bytes each, so an odd byte count is impossible. For
    // example, "ab" has length 4.
    if (length % 2 != 0 || length > MaxFieldLength || qint64(length) > bytesLeft())
        fail(QStringLiteral("bad name length %1").arg(length));
    QByteArray raw(int(length), Qt::Uninitialized);
    if (m_in.readRawData(raw.data(), int(length)) != int(length))
        fail(QStringLiteral("truncated name"));
    QString name(int(length / 2), Qt::Uninitialized);
    // The name's bytes are big-endian, as QDataStream writes them, and this converts them into
    // host-order UTF-16 code units.
    qFromBigEndian<ushort>(raw.constData(), length / 2, name.data());
    return name;
}

QByteArray EntryRecordReader::readHash()
{
    const quint32 length = readU32();
    if (length == NullLength)
        return QByteArray();
    if (length > MaxFieldLength || qint64(length) > bytesLeft())
        fail(QStringLiteral("bad hash length %1").arg(length));
    QByteArray hash(int(length), Qt::Uninitialized);
    if (m_in.readRawData(hash.data(), int(length)) != int(length))
        fail(QStringLiteral("truncated hash"));
    return hash;
}

qint64 EntryRecordReader::bytesLeft() const
{
    const QIODevice* device = m_in.device();
    if (!device)
        return 0;
    if (m_end < 0) // a sequential stream: only the fixed limits apply
        return std::numeric_limits<int>::max();
    return qMax<qint64>(0, m_end - device->pos());
}

void EntryRecordReader::fail(const QString& what) const
{
    if (m_in.status() == QDataStream::Ok)
        m_in.setStatus(QDataStream::ReadCorruptData);
    // Throwing means no partially built tree is returned, and every caller up the recursion
    // unwinds at once.
    throw std::runtime_error(QStringLiteral("Corrupt KelPak entry tree: %1").arg(what).toStdString());
}

} // namespace kelpak
