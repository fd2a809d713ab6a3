#pragma once

#include <QByteArray>
#include <QTime>

#include <quazip/unzip.h>

// The 12-byte header that stands ahead of the data of a zip entry encrypted
// the classic way: decrypted with the right password, its last byte repeats
// the high byte of the entry's CRC or, for writers that know no CRC ahead of
// the data (an entry with a data descriptor, general-purpose flag bit 3), of
// its DOS modification time. Both are accepted whatever the flags say: some
// writers check against the time for an entry without a data descriptor,
// others against the CRC for one with it. A wrong password gives one of
// those by chance about once in 128 tries (once in 256 where the two bytes
// are equal): a mismatch is certain, a match only likely.
namespace ZipEncryptionHeader {

constexpr int size = 12;

// The last byte of `header` decrypted with `password`: the byte its writer
// stored for a reader to check.
quint8 checkByte(const QByteArray& header, const QByteArray& password);

// Whether `header` (the entry's first 12 stored bytes) decrypts with
// `password` to the check byte that the entry's CRC or modification time
// (as its directory record gives them) calls for.
bool fits(const QByteArray& header, const QByteArray& password, quint32 crc, const QTime& modified);

// Reads the encryption header of the current entry of `unz` (the entry
// must be encrypted and not open); false when it cannot be read.
bool read(unzFile unz, QByteArray* header);

} // namespace ZipEncryptionHeader
