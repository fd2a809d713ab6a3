#include "ZipEncryptionHeader.h"

#include <zlib.h>

// The zip library's own routines of the zip format's "traditional
// encryption": init_keys() and zdecode().
#include <quazip/minizip_crypt.h>

namespace ZipEncryptionHeader {

quint8 checkByte(const QByteArray& header, const QByteArray& password)
{
    const z_crc_t* const table = get_crc_table();
    unsigned long keys[3];
    // The password is a C string to the library, as when it reads an entry.
    init_keys(password.constData(), keys, table);
    int byte = 0;
    for (const char c : header) {
        byte = quint8(c);
        zdecode(keys, table, byte);
    }
    return quint8(byte);
}

bool fits(const QByteArray& header, const QByteArray& password, quint32 crc, const QTime& modified)
{
    if (header.size() != size)
        return false;
    const quint8 check = checkByte(header, password);
    if (check == quint8(crc >> 24))
        return true;
    // Writers that stream the entry know no CRC ahead of the data and check
    // against the time's high byte instead (of the DOS time: hours, then
    // minutes, then seconds / 2); some do so for a CRC of 0 too, without
    // saying so in the flags.
    return modified.isValid() && check == quint8((modified.hour() << 3) | (modified.minute() >> 3));
}

bool read(unzFile unz, QByteArray* header)
{
    // Raw and without a password, the entry's stored bytes come as they
    // are, the encryption header first.
    int method = 0;
    if (unzOpenCurrentFile3(unz, &method, nullptr, 1, nullptr) != UNZ_OK)
        return false;
    header->resize(size);
    const int got = unzReadCurrentFile(unz, header->data(), size);
    unzCloseCurrentFile(unz);
    return got == size;
}

} // namespace ZipEncryptionHeader
