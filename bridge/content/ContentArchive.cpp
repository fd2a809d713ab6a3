#include "ContentArchive.h"

#include "KelPakArchiveManager.h"
#include "ZipArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "kelpak/Archive.h"
#include "kelpak/NotKelPakArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>

#include <memory>
#include <stdexcept>

namespace {

const QString kelpakKind = QStringLiteral("kelpak");
const QString zipKind = QStringLiteral("zip");
// The code of a KelPak archive that the library refuses.
const int kelpakRefused = -1;

[[noreturn]] void refuse(int code, const QString& path, const QString& kind, const QString& configured,
                         const QString& reason)
{
    QString what = kind + QStringLiteral(" archive");
    if (configured != kind)
        what += QStringLiteral(", [wrapper] archiveManager=\"%1\"").arg(configured);
    throw ArchiveException(code, QStringLiteral("%1 (%2): %3")
                                     .arg(QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()),
                                          what, reason));
}

// A setting to change, with the file it is in.
QString setting(const QString& assignment)
{
    const QString config = Singleton<PathsManager>::instance()->get(QStringLiteral("configPath"), QString());
    if (config.isEmpty())
        return assignment;
    return QStringLiteral("%1 in %2").arg(assignment, QDir::toNativeSeparators(QFileInfo(config).absoluteFilePath()));
}

// Whether the file starts as a KelPak archive does (a damaged one counts).
bool looksLikeKelPak(const QString& path)
{
    try {
        return std::unique_ptr<kelpak::Archive>(kelpak::Archive::makeAndLoad(path)) != nullptr;
    } catch (const kelpak::NotKelPakArchive&) {
        return false;
    } catch (const std::exception&) {
        return true;
    }
}

bool looksLikeZip(const QString& path)
{
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip))
        return false;
    zip.close();
    return true;
}

// The zip archive's encrypted entries against the setting [wrapper]
// encrypted: entries that cannot be opened, or do not decrypt, would fail
// every page request for them.
void checkEncryption(const ZipArchiveAccessManager& zip, const QString& path, const QString& configured)
{
    const int encrypted = zip.encryptedEntryCount();
    if (encrypted == 0)
        return;
    if (!zip.passwordWanted()) {
        refuse(UNZ_PARAMERROR, path, zipKind, configured,
               QStringLiteral("it holds encrypted entries (%1 of %2), but [wrapper] encrypted is false: set %3 "
                              "(an archive packed with package-builder --encrypt), or pack a plain zip with "
                              "package-builder without --encrypt")
                   .arg(encrypted)
                   .arg(zip.entryCount())
                   .arg(setting(QStringLiteral("[wrapper] encrypted=true"))));
    }
    int code = 0;
    QString failure;
    if (!zip.encryptedEntriesRead(&code, &failure)) {
        refuse(code, path, zipKind, configured,
               QStringLiteral("its encrypted entries do not decrypt with the shell's password (%1): pack the "
                              "package with package-builder --encrypt, or pack a plain zip with package-builder "
                              "without --encrypt and set %2")
                   .arg(failure, setting(QStringLiteral("[wrapper] encrypted=false"))));
    }
}

} // namespace

ArchiveAccessManager* openContentArchive(const QString& path, const QString& configured)
{
    const QString kind = configured == kelpakKind ? kelpakKind : zipKind;

    // What the libraries would report vaguely or not at all.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        refuse(UNZ_OPENERROR, path, kind, configured, QStringLiteral("missing"));
    if (info.isDir())
        refuse(UNZ_OPENERROR, path, kind, configured, QStringLiteral("not readable: it is a folder"));
    {
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly))
            refuse(UNZ_OPENERROR, path, kind, configured,
                   QStringLiteral("not readable: %1").arg(probe.errorString()));
    }

    if (kind == kelpakKind) {
        try {
            auto* manager = new KelPakArchiveManager(path, nullptr);
            if (!manager->holdsArchive()) {
                delete manager;
                refuse(UNZ_OPENERROR, path, kind, configured, QStringLiteral("not readable"));
            }
            return manager;
        } catch (const ArchiveException&) {
            throw;
        } catch (const kelpak::NotKelPakArchive&) {
            QString reason = QStringLiteral("not a KelPak archive");
            if (looksLikeZip(path))
                reason += QStringLiteral(": it is a zip archive; set %1 (or remove the key: zip is the default)")
                              .arg(setting(QStringLiteral("[wrapper] archiveManager=zip")));
            refuse(kelpakRefused, path, kind, configured, reason);
        } catch (const std::exception& e) {
            refuse(kelpakRefused, path, kind, configured,
                   QStringLiteral("damaged directory: ") + QString::fromUtf8(e.what()));
        }
    }

    std::unique_ptr<ZipArchiveAccessManager> zip;
    try {
        zip.reset(new ZipArchiveAccessManager(path, nullptr));
    } catch (const ArchiveException& e) {
        QString reason = e.message;
        if (looksLikeKelPak(path))
            reason += QStringLiteral(": it is a KelPak archive; set %1")
                          .arg(setting(QStringLiteral("[wrapper] archiveManager=kelpak")));
        refuse(e.code, path, kind, configured, reason);
    }
    checkEncryption(*zip, path, configured);
    return zip.release();
}
