/*
 * Reads members of a KelPak archive through the library's archive object. contains() and
 * openMember() look the path up in the loaded entry tree, and openMember() wraps the library's
 * device in an ArchiveMemberDevice that carries the path; open() and readAll() both go through it.
 * A manager whose archive pointer is null answers every lookup with nothing and never touches the
 * library.
 */
#include "KelPakArchiveManager.h"

#include "ArchiveMemberDevice.h"
#include "core/ArchiveException.h"
#include "kelpak/Archive.h"
#include "kelpak/Entry.h"

#include <QIODevice>

#include <stdexcept>

namespace {
// The code of every KelPak read failure; the message says what went wrong.
constexpr int kelpakReadError = -1;
}

KelPakArchiveManager::KelPakArchiveManager(const QString& archivePath, QObject* parent)
    : ArchiveAccessManager(parent)
    , archive(kelpak::Archive::makeAndLoad(archivePath))
{
}

// Leaves the archive pointer null; only holdingNone() uses it, giving a manager that holds
// nothing.
KelPakArchiveManager::KelPakArchiveManager(QObject* parent)
    : ArchiveAccessManager(parent)
{
}

KelPakArchiveManager::~KelPakArchiveManager() = default;

KelPakArchiveManager* KelPakArchiveManager::holdingNone(QObject* parent)
{
    return new KelPakArchiveManager(parent);
}

bool KelPakArchiveManager::holdsArchive() const
{
    return archive != nullptr;
}

bool KelPakArchiveManager::contains(const QString& path) const
{
    // The null check comes first, so a manager without an archive never dereferences it.
    return archive && archive->find(path).isValid();
}

ArchiveMemberDevice* KelPakArchiveManager::openMember(const QString& path) const
{
    if (!archive)
        return nullptr;
    const kelpak::Entry entry = archive->find(path);
    // A path the tree lacks gives null, not an exception, so callers can tell a miss from a read
    // failure.
    if (!entry.isValid())
        return nullptr;
    QIODevice* device = nullptr;
    // Library exceptions become ArchiveException -1 with the path and the library's message, so
    // callers catch one type.
    try {
        device = archive->makeReadOnlyDevice(entry);
    } catch (const std::exception& e) {
        throw ArchiveException(kelpakReadError,
                               QStringLiteral("cannot open file: %1 (%2)").arg(path, QString::fromUtf8(e.what())));
    }
    // When the library gives no device for an entry, null is returned, as for a miss.
    return device ? new ArchiveMemberDevice(device, path) : nullptr;
}

QIODevice* KelPakArchiveManager::open(const QString& path) const
{
    return openMember(path);
}

QByteArray KelPakArchiveManager::readAll(const QString& path) const
{
    // Owned here, so the device is closed and freed when readToEnd() fails and the exception
    // leaves.
    std::unique_ptr<ArchiveMemberDevice> device(openMember(path));
    if (!device)
        return QByteArray();
    QByteArray content;
    // A false result is a read error, not an end, and is thrown with the device's own reason.
    if (!device->readToEnd(content))
        throw ArchiveException(kelpakReadError,
                               QStringLiteral("cannot read file: %1 (%2)").arg(path, device->errorString()));
    return content;
}
