/*
 * Builds zip archives for tests and then damages them on purpose. writeZipFixture() writes each
 * entry through QuaZip. writeZipFixtureWithForeignEntries() rewrites the archive until
 * foreignEntryPasses() finds no entry of another password that passes ZipEncryptionHeader::fits()
 * for the shell's password. clearEncryptionFlag() and corruptAt() edit the finished file's bytes
 * in place.
 */
#include "ZipFixture.h"

#include "bridge/content/ZipEncryptionHeader.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>
#include <quazip/quazipnewinfo.h>

#include <QFile>

#include <zlib.h>

ZipFixtureEntry zipEntry(const QString& name, const QByteArray& content, const QByteArray& password, bool stored)
{
    ZipFixtureEntry entry;
    entry.name = name;
    entry.content = content;
    entry.password = password;
    entry.stored = stored;
    return entry;
}

bool writeZipFixture(const QString& path, const QList<ZipFixtureEntry>& entries, ZipFixtureOptions options)
{
    // Removes any old file first, so the archive starts empty.
    QFile::remove(path);
    QuaZip zip(path);
    zip.setUtf8Enabled(options.utf8Names);
    zip.setDataDescriptorWritingEnabled(options.dataDescriptors);
    if (!zip.open(QuaZip::mdCreate))
        return false;
    for (const ZipFixtureEntry& e : entries) {
        QuaZipNewInfo info(e.name);
        info.comment = e.comment;
        // The Unix mode goes in the high 16 bits of the external attributes. A mode of 0 leaves
        // them zero.
        info.externalAttr = e.unixMode << 16;
        // The CRC is computed from the whole content in advance and passed to open(). An encrypted
        // entry's header is written before its data, and QuaZip needs the CRC for it.
        const quint32 crc = quint32(crc32(0, reinterpret_cast<const Bytef*>(e.content.constData()),
                                          uInt(e.content.size())));
        const char* password = e.password.isEmpty() ? nullptr : e.password.constData();
        QuaZipFile file(&zip);
        // A stored entry uses method 0 and level 0; otherwise it is deflated at zlib's default
        // level.
        if (!file.open(QIODevice::WriteOnly, info, password, crc,
                       e.stored ? 0 : Z_DEFLATED, e.stored ? 0 : Z_DEFAULT_COMPRESSION))
            return false;
        if (file.write(e.content) != e.content.size())
            return false;
        file.close();
        if (file.getZipError() != ZIP_OK)
            return false;
    }
    zip.close();
    return zip.getZipError() == ZIP_OK;
}

namespace {

// Whether an entry of another password than `shellPassword` passes the
// check for it.
bool foreignEntryPasses(const QString& path, const QList<ZipFixtureEntry>& entries, const QByteArray& shellPassword)
{
    QuaZip zip(path);
    // An archive that cannot be opened counts as passing, so the caller writes it again rather
    // than accepting it.
    if (!zip.open(QuaZip::mdUnzip))
        return true;
    for (const ZipFixtureEntry& e : entries) {
        // Only entries that are encrypted, with another password than the shell's, and not empty
        // are checked.
        if (e.password.isEmpty() || e.password == shellPassword || e.content.isEmpty())
            continue;
        QuaZipFileInfo64 info;
        QByteArray header;
        // A failure to find or read an entry's header also counts as passing.
        if (!zip.setCurrentFile(e.name) || !zip.getCurrentFileInfo(&info)
            || !ZipEncryptionHeader::read(zip.getUnzFile(), &header)
            || ZipEncryptionHeader::fits(header, shellPassword, info.crc, info.dateTime.time()))
            return true;
    }
    return false;
}

} // namespace

bool writeZipFixtureWithForeignEntries(const QString& path, const QList<ZipFixtureEntry>& entries,
                                       const QByteArray& shellPassword)
{
    // Each round replaces the file. It succeeds on the first write whose foreign entries all fail
    // the check, and gives up after 32 rounds.
    for (int attempt = 0; attempt < 32; ++attempt) {
        if (!writeZipFixture(path, entries))
            return false;
        if (!foreignEntryPasses(path, entries, shellPassword))
            return true;
    }
    return false;
}

bool clearEncryptionFlag(const QString& path, const QString& name)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    const QByteArray encoded = name.toUtf8();
    // The first occurrence of the name is taken as the name in the local header, whose fixed part
    // is 30 bytes. The flag word is at offset 6. A name that is not found gives -31, which the
    // check below rejects.
    const int local = bytes.indexOf(encoded) - 30;
    // The search resumes past the first occurrence for the central directory record. Its fixed
    // part is 46 bytes and its flag word is at offset 8.
    const int record = bytes.indexOf(encoded, local + 31) - 46;
    if (local < 0 || record < 0 || bytes.mid(local, 4) != QByteArray("PK\x03\x04", 4)
        || bytes.mid(record, 4) != QByteArray("PK\x01\x02", 4) || !(bytes[local + 6] & 1)
        || !(bytes[record + 8] & 1))
        return false;
    // Clears only bit 0, the encryption bit, in both places; the entry's data is left untouched.
    bytes[local + 6] = char(bytes[local + 6] & ~1);
    bytes[record + 8] = char(bytes[record + 8] & ~1);
    return file.seek(0) && file.write(bytes) == bytes.size();
}

bool corruptAt(const QString& path, const QByteArray& marker, int occurrence)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadWrite))
        return false;
    QByteArray bytes = file.readAll();
    int at = -1;
    // occurrence 0 takes the first match and each further round the next. Searching from at + 1
    // lets matches overlap: "aaa" with marker "aa" has occurrence 1 at offset 1.
    for (int i = 0; i <= occurrence; ++i) {
        at = bytes.indexOf(marker, at + 1);
        if (at < 0)
            return false;
    }
    // XOR with 0x5a always changes the byte, whatever its value.
    bytes[at] = char(bytes[at] ^ 0x5a);
    return file.seek(0) && file.write(bytes) == bytes.size();
}
