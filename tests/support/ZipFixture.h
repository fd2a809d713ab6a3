#pragma once

// Writes small zip archives for the tests, entry by entry, through QuaZip,
// with the entry names exactly as given (hostile ones included).

#include <QByteArray>
#include <QList>
#include <QString>

struct ZipFixtureEntry {
    QString name;
    QByteArray content;
    bool stored = false;  // no compression: the bytes stand in the file as they are
    QByteArray password{}; // encrypted with it when not empty
    QString comment{};
    quint32 unixMode = 0; // in the high 16 bits of the external attributes; 0 for none
};

// An entry of `name` holding `content`, encrypted with `password` when it
// is not empty, stored without compression when `stored`.
ZipFixtureEntry zipEntry(const QString& name, const QByteArray& content, const QByteArray& password = QByteArray(),
                         bool stored = false);

struct ZipFixtureOptions {
    bool utf8Names = false;       // names flagged as UTF-8
    bool dataDescriptors = false; // sizes and CRC after each entry's data too
};

// Replaces the file at `path`; false when any step fails.
bool writeZipFixture(const QString& path, const QList<ZipFixtureEntry>& entries,
                     ZipFixtureOptions options = ZipFixtureOptions());

// Writes as writeZipFixture() does, again if need be, until no entry that
// is encrypted with another password than `shellPassword` (and is not
// empty) passes the shell's quick check of its encryption header: with the
// header's random bytes, one in about 128 writes passes it by chance. False
// when a write fails or 32 writes did not come about.
bool writeZipFixtureWithForeignEntries(const QString& path, const QList<ZipFixtureEntry>& entries,
                                       const QByteArray& shellPassword);

// Clears the encryption flag of the entry `name` of the zip at `path`, in
// its local header and in its directory record, as damage can; its data
// stays encrypted. False when the entry is not found there encrypted.
bool clearEncryptionFlag(const QString& path, const QString& name);

// Flips one byte of the file at the `occurrence`-th place (from 0) where
// `marker` stands.
bool corruptAt(const QString& path, const QByteArray& marker, int occurrence = 0);
