#pragma once

#include <QByteArray>

#include <memory>

struct z_stream_s;

// Compresses values one after another into the bytes of qCompress(data, 9):
// the data's length in 4 big-endian bytes, then one zlib stream at level 9
// (4 zero bytes alone for no data). The compressor's state (about 256 KiB)
// is made once and reset for each value: making and freeing it for every
// value cost more than all the rest of encrypting a batch of short values.
// One thread at a time.
class ValueCompressor
{
public:
    ValueCompressor();
    ~ValueCompressor();
    ValueCompressor(const ValueCompressor&) = delete;
    ValueCompressor& operator=(const ValueCompressor&) = delete;

    // The compressed bytes; empty only when zlib failed (it could not get
    // the memory for its state, or a value is too large for one stream).
    QByteArray compress(const QByteArray& data);

private:
    std::unique_ptr<z_stream_s> stream;
    bool ready = false;
};
