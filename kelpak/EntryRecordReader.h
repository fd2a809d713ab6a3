#pragma once

#include "kelpak/Entry.h"

class QDataStream;

namespace kelpak {

// Reads an entry record with its subtree from an untrusted stream. Every
// length and count is checked against the bytes the stream can still give
// before anything is allocated, nesting is limited, and any fault throws
// std::runtime_error: no partial tree comes out. Internal to the library.
class EntryRecordReader
{
public:
    static constexpr int MaxDepth = 256;
    // name length, offset, size, options, child count, hash length
    // Upper bound of a name's or a hash's byte length.
    static constexpr quint32 MaxFieldLength = 1 << 20;
    static constexpr qint64 MinRecordSize = 4 + 8 + 8 + 4 + 4 + 4;

    explicit EntryRecordReader(QDataStream& in);

    Entry read();

private:
    Entry readRecord(int depth);
    quint32 readU32();
    qint64 readI64();
    QString readName();
    QByteArray readHash();
    qint64 bytesLeft() const;
    [[noreturn]] void fail(const QString& what) const;

    QDataStream& m_in;
    qint64 m_end = 0; // size of the stream's device; -1 when sequential
};

} // namespace kelpak
