#pragma once

#include "ArchiveAccessManager.h"

#include <memory>

class ArchiveMemberDevice;

namespace kelpak {
class Archive;
}

// The packaged content as a KelPak archive, read through libkelpak.
//
// Paths start with the archive's top-level folder name and are matched
// component by component without regard to case. A folder is contained but
// has no content (open gives null, readAll an empty array). When the archive
// file could not be opened the manager holds no archive and contains nothing.
// Takes no lock: lookups only read the loaded entry tree and every device
// opens its own file.
class KelPakArchiveManager : public ArchiveAccessManager
{
    Q_OBJECT
public:
    // Lets the library's std::runtime_error pass when the file is not a
    // KelPak archive.
    explicit KelPakArchiveManager(const QString& archivePath, QObject* parent = nullptr);
    ~KelPakArchiveManager() override;

    // A manager that holds no archive: it contains nothing, open() gives null
    // and readAll() an empty array.
    static KelPakArchiveManager* holdingNone(QObject* parent = nullptr);

    // False when the archive file could not be opened at all.
    bool holdsArchive() const;

    bool contains(const QString& path) const override;
    // Throws ArchiveException -1 with the path and the reason when the member
    // cannot be read whole.
    QByteArray readAll(const QString& path) const override;
    // Throws ArchiveException -1 with the path and the library's message
    // when the archive file cannot be opened again for the member. The
    // device (an ArchiveMemberDevice) logs a failed read with the path; a
    // damaged page or a truncated archive is a read error, not an end.
    QIODevice* open(const QString& path) const override;

private:
    explicit KelPakArchiveManager(QObject* parent);

    ArchiveMemberDevice* openMember(const QString& path) const;

    std::unique_ptr<kelpak::Archive> archive;
};
