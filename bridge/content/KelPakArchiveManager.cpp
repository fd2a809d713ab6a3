#include "KelPakArchiveManager.h"

#include "ArchiveException.h"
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

KelPakArchiveManager::~KelPakArchiveManager() = default;

bool KelPakArchiveManager::contains(const QString& path) const
{
    return archive && archive->find(path).isValid();
}

QIODevice* KelPakArchiveManager::open(const QString& path) const
{
    if (!archive)
        return nullptr;
    const kelpak::Entry entry = archive->find(path);
    if (!entry.isValid())
        return nullptr;
    try {
        return archive->makeReadOnlyDevice(entry);
    } catch (const std::exception& e) {
        throw ArchiveException(kelpakReadError, QString::fromUtf8(e.what()));
    }
}

QByteArray KelPakArchiveManager::readAll(const QString& path) const
{
    std::unique_ptr<QIODevice> device(open(path));
    if (!device)
        return QByteArray();
    QByteArray content;
    char chunk[64 * 1024];
    for (;;) {
        const qint64 got = device->read(chunk, sizeof chunk);
        if (got < 0)
            throw ArchiveException(kelpakReadError,
                                   QStringLiteral("cannot read file: %1 (%2)").arg(path, device->errorString()));
        if (got == 0)
            break;
        content.append(chunk, int(got));
    }
    return content;
}
