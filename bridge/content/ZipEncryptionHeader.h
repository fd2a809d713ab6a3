#pragma once

#include <QByteArray>

#include <quazip/unzip.h>

// The 12-byte header that stands ahead of the data of a zip entry encrypted
// the classic way: decrypted with the right password, its last byte repeats
// the high byte of the entry's CRC or, for writers that know no CRC ahead of
// the data, of its modification time. A wrong password gives one of those by
// chance about once in 128 tries: a mismatch is certain, a match only likely.
namespace ZipEncryptionHeader {

constexpr int size = 12;

// Whether `header` (the entry's first 12 stored bytes) decrypts with
// `password` to the check byte that `info` (the entry's directory record)
// calls for.
bool fits(const QByteArray& header, const QByteArray& password, const unz_file_info64& info);

// Reads the encryption header of the current entry of `unz` (the entry
// must be encrypted and not open); false when it cannot be read.
bool read(unzFile unz, QByteArray* header);

} // namespace ZipEncryptionHeader
