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

// Whether the file starts as a zip archive does: with an entry's local
// header. A zip cut short keeps its start and loses its directory, which
// stands at the end.
bool startsAsZip(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) && file.read(4) == QByteArray("PK\x03\x04", 4);
}

const QString packAgain = QStringLiteral("copy or pack it again");

// How to make the archive that is missing, as the configuration reads it.
QString howToMake(const QString& path, const QString& kind)
{
    const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    QString packer;
    if (kind == kelpakKind)
        packer = QStringLiteral("kelpak-pack");
    else if (ZipArchiveAccessManager::passwordWanted())
        packer = QStringLiteral("package-builder --encrypt");
    else
        packer = QStringLiteral("package-builder");
    return QStringLiteral("pack the package folder into it with %1 <package folder> %2, or name the archive to "
                          "use with %3")
        .arg(packer, native, setting(QStringLiteral("[wrapper] archivePath")));
}

// The archive path of the page the shell opens first.
QString startPagePath()
{
    QString index = Singleton<PathsManager>::instance()->get(QStringLiteral("wrapperIndexPath"), QString());
    while (index.startsWith(QLatin1Char('/')))
        index.remove(0, 1);
    return index.isEmpty() ? QStringLiteral("wrapper/wrapper/index.html") : index;
}

// A start page that cannot be read as the setting [wrapper] encrypted says
// leaves the page nothing to show: the start is refused, naming both ways
// out. A plain one is not read here: a damaged page fails to load, which is
// logged then.
void checkStartPage(const ZipArchiveAccessManager& zip, const QString& path, const QString& configured)
{
    const QString page = startPagePath();
    if (!zip.isEncrypted(page))
        return;
    if (!zip.passwordWanted()) {
        refuse(UNZ_PARAMERROR, path, zipKind, configured,
               QStringLiteral("its start page %1 is encrypted (as are %2 of its %3 entries), but [wrapper] encrypted "
                              "is false: set %4 (an archive packed with package-builder --encrypt), or pack a plain "
                              "zip with package-builder without --encrypt")
                   .arg(page)
                   .arg(zip.encryptedEntryCount())
                   .arg(zip.entryCount())
                   .arg(setting(QStringLiteral("[wrapper] encrypted=true"))));
    }
    int code = 0;
    QString failure;
    if (!zip.readsWhole(page, &code, &failure)) {
        refuse(code, path, zipKind, configured,
               QStringLiteral("its start page %1 does not decrypt with the shell's password (%2): pack the package "
                              "with package-builder --encrypt, or pack a plain zip with package-builder without "
                              "--encrypt and set %3")
                   .arg(page, failure, setting(QStringLiteral("[wrapper] encrypted=false"))));
    }
}

// Entries that cannot be read as the setting [wrapper] encrypted says fail
// the page's requests for them, one at a time; the author learns of all of
// them at once, with the fix.
void warnOfUnreadableEntries(const ZipArchiveAccessManager& zip, const QString& path)
{
    const QString native = QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath());
    if (!zip.passwordWanted()) {
        if (zip.encryptedEntryCount() == 0)
            return;
        qWarning("Content archive %s: %d of its %d entries are encrypted and cannot be served while [wrapper] "
                 "encrypted is false (%s is one); the page gets an error for each. Set %s if they were packed "
                 "with package-builder --encrypt (plain entries are served either way), or pack the package "
                 "again as a plain zip with package-builder without --encrypt.",
                 qUtf8Printable(native), zip.encryptedEntryCount(), zip.entryCount(),
                 qUtf8Printable(zip.firstEncryptedEntry()),
                 qUtf8Printable(setting(QStringLiteral("[wrapper] encrypted=true"))));
        return;
    }
    QString first;
    const int foreign = zip.foreignEncryptedEntryCount(&first);
    if (foreign == 0)
        return;
    qWarning("Content archive %s: %d of its %d entries are encrypted with another password than the shell's (%s "
             "is one) and cannot be served; the page gets an error for each. Pack the package again with "
             "package-builder --encrypt, or as a plain zip with package-builder without --encrypt and set %s.",
             qUtf8Printable(native), foreign, zip.entryCount(), qUtf8Printable(first),
             qUtf8Printable(setting(QStringLiteral("[wrapper] encrypted=false"))));
}

} // namespace

ArchiveAccessManager* openContentArchive(const QString& path, const QString& configured, ArchiveUse use)
{
    const QString kind = configured == kelpakKind ? kelpakKind : zipKind;

    // What the libraries would report vaguely or not at all.
    const QFileInfo info(path);
    if (path.isEmpty() || !info.exists())
        refuse(UNZ_OPENERROR, path, kind, configured, QStringLiteral("missing: ") + howToMake(path, kind));
    if (info.isDir())
        refuse(UNZ_OPENERROR, path, kind, configured, QStringLiteral("not readable: it is a folder"));
    {
        QFile probe(path);
        if (!probe.open(QIODevice::ReadOnly))
            refuse(UNZ_OPENERROR, path, kind, configured,
                   QStringLiteral("not readable: %1").arg(probe.errorString()));
    }
    if (info.size() == 0)
        refuse(UNZ_OPENERROR, path, kind, configured,
               QStringLiteral("empty (a copy or packing that did not finish?): ") + packAgain);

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
                   QStringLiteral("damaged directory: %1; %2").arg(QString::fromUtf8(e.what()), packAgain));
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
        else if (reason == QLatin1String("not a zip archive") && startsAsZip(path))
            reason = QStringLiteral("damaged or incomplete: it starts as a zip archive, but the directory that ends "
                                    "one is missing (a copy or packing that did not finish?); ")
                + packAgain;
        else if (reason.startsWith(QLatin1String("damaged directory")))
            reason += QStringLiteral("; ") + packAgain;
        refuse(e.code, path, kind, configured, reason);
    }
    if (use == ArchiveUse::ServesPage)
        checkStartPage(*zip, path, configured);
    warnOfUnreadableEntries(*zip, path);
    return zip.release();
}
