/*
 * Writes the 4-byte length slot first, runs deflate once with Z_FINISH into room sized by
 * deflateBound, then trims to the bytes written and fills in the length; the zlib state is reset
 * for each value, not rebuilt.
 */
#include "ValueCompressor.h"

#include <QtEndian>

#include <zlib.h>

#include <climits>

ValueCompressor::ValueCompressor()
    : stream(new z_stream_s())
{
    // When this fails, compress answers empty for every non-empty value.
    ready = deflateInit(stream.get(), 9) == Z_OK;
}

ValueCompressor::~ValueCompressor()
{
    if (ready)
        deflateEnd(stream.get());
}

QByteArray ValueCompressor::compress(const QByteArray& data)
{
    // Needs no zlib state, so it works even when ready is false.
    if (data.isEmpty())
        return QByteArray(4, '\0');
    if (!ready || deflateReset(stream.get()) != Z_OK)
        return QByteArray();
    // Room for the worst case, so that one call finishes the stream.
    const uLong bound = deflateBound(stream.get(), uLong(data.size()));
    // Keeps 4 + bound within the int size QByteArray takes.
    if (bound > uLong(INT_MAX - 4))
        return QByteArray();
    QByteArray compressed(int(4 + bound), Qt::Uninitialized);
    stream->next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.constData()));
    stream->avail_in = uInt(data.size());
    stream->next_out = reinterpret_cast<Bytef*>(compressed.data() + 4);
    stream->avail_out = uInt(bound);
    if (deflate(stream.get(), Z_FINISH) != Z_STREAM_END)
        return QByteArray();
    // total_out counts from the last reset, so it is this value's length: 10 compressed bytes give
    // 14.
    compressed.resize(int(4 + stream->total_out));
    qToBigEndian(quint32(data.size()), compressed.data());
    return compressed;
}
