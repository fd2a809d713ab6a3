#pragma once

#include "ArchiveAccessManager.h"
#include "ZipEntryDevice.h"

#include <QHash>
#include <QPair>
#include <QString>
#include <QVector>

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
    int encryptedEntryCount() const;
    // Whether encrypted entries are opened with the password: the setting
    // [wrapper] encrypted (true when missing).
    bool passwordWanted() const;
    // Reads a few of the smallest encrypted entries whole, with the
    // password, to learn whether they decrypt: true when one of them reads
    // whole (a wrong password fails every one, damage rarely all), or when
    // there is nothing to read. Otherwise false, with the zip library's code
    // and the first entry's name and reason.
    bool encryptedEntriesRead(int* code, QString* failure) const;

protected:
    // Names are matched exactly: a name that differs only in letter case is
    // worth telling the author about.
    QString caseVariant(const QString& path) const override;

private:
    ZipEntryDevice* openEntry(const QString& path) const;
    // Keeps the entry among the encryptionProbes smallest encrypted ones,
    // while the constructor walks the directory.
    void keepIfSmallest(qint64 size, const QString& name);

    static constexpr int encryptionProbes = 3;

    std::shared_ptr<ZipHandlePool> handles;
    QHash<QString, ZipEntryDevice::Location> entries;
    int encryptedEntries = 0;
    // The smallest encrypted entries that are not empty, by size: what
    // encryptedEntriesRead() reads.
    QVector<QPair<qint64, QString>> smallestEncrypted;
};
