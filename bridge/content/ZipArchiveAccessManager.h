#pragma once

#include "ArchiveAccessManager.h"
#include "ZipEntryDevice.h"

#include <QHash>
#include <QSet>
#include <QString>
#include <QStringList>

#include <memory>

class ZipHandlePool;

// The packaged content as a zip archive.
//
// The constructor reads the central directory once into a table from entry
// name to the entry's directory position, size, CRC and encryption flag, and
// leaves its open handle to the pool that the entry devices borrow from;
// afterwards nothing changes, so lookups take no lock and opening an entry
// never walks the directory. Names are matched exactly (the zip library's
// default rule on this platform); of two entries with one name the first
// counts.
//
// Entries that are stored encrypted are opened with generate()'s password
// when [wrapper] encrypted is true (the default); plain entries never get a
// password, whatever the setting.
class ZipArchiveAccessManager : public ArchiveAccessManager
{
    Q_OBJECT
public:
    // Throws ArchiveException (the zip library's code) when the file cannot
    // be opened, is not a zip archive or its directory is damaged; the
    // message says which ("cannot be opened", "not a zip archive",
    // "damaged directory ...").
    explicit ZipArchiveAccessManager(const QString& archivePath, QObject* parent = nullptr);

    bool contains(const QString& path) const override;
    // Throws "file not found: " + path for a missing entry, and the zip
    // library's code with "cannot read file: " + path and the reason when
    // the data are damaged. Memory grows with the bytes really read, never
    // with the size the directory claims.
    QByteArray readAll(const QString& path) const override;
    // A ZipEntryDevice (behind an ArchiveMemberDevice, which logs a failed
    // read with the path). Throws "cannot open file: " + path when the entry
    // is missing, cannot be opened, or is encrypted while the configuration
    // says the archive is not (the message then says so).
    QIODevice* open(const QString& path) const override;

    // The number of entries (of the distinct names) and of those stored
    // encrypted.
    int entryCount() const;
    // The names of its entries, in no order.
    QStringList entryNames() const;
    int encryptedEntryCount() const;
    bool isEncrypted(const QString& path) const;
    // The encrypted entries whose encryption header does not fit the
    // shell's password (checked once, by the constructor): they cannot be
    // read, whatever the setting. A wrong password passes that check about
    // once in 128 entries, so the count may fall short, never over; an empty
    // entry reads whatever the password and never counts. `first` gets the
    // first of them in the directory.
    int foreignEncryptedEntryCount(QString* first = nullptr) const;
    bool isForeignEncrypted(const QString& path) const;
    // The encrypted entries whose encryption header cannot be read at all
    // (their local header is damaged): no password reads them. Damage
    // further into an entry's data shows when the entry is read.
    int damagedEncryptedEntryCount(QString* first = nullptr) const;
    // The first encrypted entry in the directory; empty when there is none.
    QString firstEncryptedEntry() const;
    // Whether encrypted entries are opened with the password: the setting
    // [wrapper] encrypted (true when missing).
    static bool passwordWanted();
    // Reads the entry whole as open() serves it, to learn whether it can be
    // served: true when it reads. Otherwise false, with the zip library's
    // code and the reason. Logs nothing (no page asked for the entry).
    bool readsWhole(const QString& path, int* code, QString* reason) const;

protected:
    // Names are matched exactly: a name that differs only in letter case is
    // worth telling the author about.
    QString caseVariant(const QString& path) const override;

private:
    ZipEntryDevice* openEntry(const QString& path) const;

    std::shared_ptr<ZipHandlePool> handles;
    QHash<QString, ZipEntryDevice::Location> entries;
    int encryptedEntries = 0;
    QString firstEncrypted;
    // Only the entries that fail the check: usually none.
    QSet<QString> foreignEntries;
    QString firstForeign;
    int damagedEntries = 0;
    QString firstDamaged;
};
