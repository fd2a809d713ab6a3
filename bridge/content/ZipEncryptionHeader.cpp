#include "ZipEncryptionHeader.h"

#include <zlib.h>

namespace {

// The cipher's three keys (the zip format's "traditional encryption").
class Keys
{
public:
    explicit Keys(const QByteArray& password)
    {
        for (const char c : password)
            update(quint8(c));
    }

    quint8 decrypt(quint8 c)
    {
        const quint32 temp = (key2 | 2) & 0xffff;
        const quint8 plain = c ^ quint8((temp * (temp ^ 1)) >> 8);
        update(plain);
        return plain;
    }

private:
    static quint32 crc(quint32 value, quint8 byte)
    {
        static const z_crc_t* const table = get_crc_table();
        return quint32(table[(value ^ byte) & 0xff]) ^ (value >> 8);
    }

    void update(quint8 c)
    {
        key0 = crc(key0, c);
        key1 = (key1 + (key0 & 0xff)) * 134775813u + 1;
        key2 = crc(key2, quint8(key1 >> 24));
    }

    quint32 key0 = 0x12345678u;
    quint32 key1 = 0x23456789u;
    quint32 key2 = 0x34567890u;
};

} // namespace

namespace ZipEncryptionHeader {

bool fits(const QByteArray& header, const QByteArray& password, quint32 crc, const QTime& modified)
{
    if (header.size() != size)
        return false;
    Keys keys(password);
    quint8 check = 0;
    for (const char c : header)
        check = keys.decrypt(quint8(c));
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
