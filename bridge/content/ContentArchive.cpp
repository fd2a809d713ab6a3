#include "ContentArchive.h"

#include "KelPakArchiveManager.h"
#include "ZipArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "kelpak/Archive.h"
#include "kelpak/NotKelPakArchive.h"
#include "zipio/FileDoor.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>

#include <algorithm>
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

// " in <the configuration file>", empty when there is none.
QString configFileSuffix()
{
    const QString config = Singleton<PathsManager>::instance()->get(QStringLiteral("configPath"), QString());
    if (config.isEmpty())
        return QString();
    return QStringLiteral(" in %1").arg(QDir::toNativeSeparators(QFileInfo(config).absoluteFilePath()));
}

// A setting to change, with the file it is in.
QString setting(const QString& assignment)
{
    return assignment + configFileSuffix();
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

// The packer command that makes a servable archive of the kind configured.
QString packerFor(const QString& kind)
{
    if (kind == kelpakKind)
        return QStringLiteral("kelpak-pack");
    return ZipArchiveAccessManager::passwordWanted() ? QStringLiteral("package-builder --encrypt")
                                                     : QStringLiteral("package-builder");
}

// The command that packs a package folder into the archive at `path`, as
// the configuration reads it.
QString packCommand(const QString& path, const QString& kind)
{
    return QStringLiteral("%1 <package folder> %2")
        .arg(packerFor(kind), QDir::toNativeSeparators(QFileInfo(path).absoluteFilePath()));
}

// How to make the archive that is missing.
QString howToMake(const QString& path, const QString& kind)
{
    return QStringLiteral("pack the package folder into it with %1, or name the archive to use with %2")
        .arg(packCommand(path, kind), setting(QStringLiteral("[wrapper] archivePath")));
}

// The archive path of the page the shell opens first.
QString startPagePath()
{
    QString index = Singleton<PathsManager>::instance()->get(QStringLiteral("wrapperIndexPath"), QString());
    while (index.startsWith(QLatin1Char('/')))
        index.remove(0, 1);
    return index.isEmpty() ? QStringLiteral("wrapper/wrapper/index.html") : index;
}

// How a zip archive without the start page `page` was packed wrongly, as
// its names show it.
struct PackingMistake
{
    // What the names show; empty when they show nothing.
    QString seen;
    // The start page under another name: in the package folder, that name
    // is to be renamed to `page` before the folder is packed again (the
    // packers refuse it as it is).
    QString misnamedPage;
};

PackingMistake zipPackingMistake(const QStringList& names, const QString& page)
{
    // The start page's own name, or its last components, at the top: the
    // archive was made from inside a folder of the package ("zip -r" run in
    // the page's folder puts index.html at the top).
    for (int slash = page.indexOf(QLatin1Char('/')); slash >= 0; slash = page.indexOf(QLatin1Char('/'), slash + 1)) {
        const QString tail = page.mid(slash + 1);
        if (names.contains(tail))
            return {QStringLiteral("it holds %1 at its top: it was zipped from inside the folder %2 rather than "
                                   "from the package folder that holds it")
                        .arg(tail, page.left(slash)),
                    QString()};
    }
    for (const QString& name : names) {
        // The package folder inside the archive: the folder that holds it
        // was zipped.
        if (name.endsWith(QLatin1Char('/') + page))
            return {QStringLiteral("it holds %1: the folder %2 was zipped rather than the package folder inside it")
                        .arg(name, name.left(name.size() - page.size() - 1)),
                    QString()};
        if (name.compare(page, Qt::CaseInsensitive) == 0)
            return {QStringLiteral("it holds %1, which differs only in letter case (zip names must match exactly)")
                        .arg(name),
                    name};
    }
    // Otherwise what stands at the top, for the author to compare.
    QStringList top;
    for (const QString& name : names) {
        const int slash = name.indexOf(QLatin1Char('/'));
        const QString first = slash < 0 ? name : name.left(slash + 1);
        if (!top.contains(first))
            top.append(first);
    }
    if (top.isEmpty())
        return {QStringLiteral("it holds no entries"), QString()};
    std::sort(top.begin(), top.end());
    const int shown = 5;
    QString list = QStringList(top.mid(0, shown)).join(QStringLiteral(", "));
    if (top.size() > shown)
        list += QStringLiteral(" and %1 more").arg(top.size() - shown);
    return {QStringLiteral("its top holds %1").arg(list), QString()};
}

// A start page the archive does not hold leaves the page nothing to show:
// the start is refused, with what the archive holds instead when that shows
// how it was made, and how to pack it.
[[noreturn]] void refuseWithoutStartPage(const ArchiveAccessManager& archive, const QString& path,
                                         const QString& kind, const QString& configured, const QString& page)
{
    PackingMistake mistake;
    int code = kelpakRefused;
    if (auto* zip = qobject_cast<const ZipArchiveAccessManager*>(&archive)) {
        mistake = zipPackingMistake(zip->entryNames(), page);
        code = UNZ_END_OF_LIST_OF_FILE;
    } else {
        // The KelPak archive of the page's own folder: its top folder holds
        // the start page's name.
        const QString tail = page.mid(page.lastIndexOf(QLatin1Char('/')) + 1);
        const QString folder = page.left(page.indexOf(QLatin1Char('/')));
        const QString held = folder + QLatin1Char('/') + tail;
        if (held != page && archive.contains(held))
            mistake.seen = QStringLiteral("it holds %1: the page's own folder was packed rather than the package "
                                          "folder")
                               .arg(held);
    }
    QString reason = QStringLiteral("its start page %1 is not in it").arg(page);
    if (!mistake.seen.isEmpty())
        reason += QStringLiteral("; ") + mistake.seen;
    if (!mistake.misnamedPage.isEmpty())
        reason += QStringLiteral(": in the package folder, rename %1 to %2, then pack the package folder with %3")
                      .arg(mistake.misnamedPage, page, packCommand(path, kind));
    else
        reason += QStringLiteral(": pack the package folder, the one that holds %1, with %2")
                      .arg(page, packCommand(path, kind));
    refuse(code, path, kind, configured, reason);
}

[[noreturn]] void refuseDamagedStartPage(const QString& path, const QString& kind, const QString& configured,
                                         const QString& page, int code, const QString& failure)
{
    refuse(code, path, kind, configured,
           QStringLiteral("its start page %1 is damaged (%2): ").arg(page, failure) + packAgain);
}

// The start page must be there and read whole as the setting [wrapper]
// encrypted says: otherwise the page has nothing to show, and the start is
// refused naming the way out. The page is read whole here, whatever its
// encryption flag says (a flag that damage cleared reads as plain).
void checkStartPage(const ZipArchiveAccessManager& zip, const QString& path, const QString& configured)
{
    const QString page = startPagePath();
    if (!zip.contains(page))
        refuseWithoutStartPage(zip, path, zipKind, configured, page);
    if (zip.isEncrypted(page) && !zip.passwordWanted()) {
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
    if (zip.readsWhole(page, &code, &failure))
        return;
    // An encryption header that does not fit the shell's password: another
    // password. One that fits (or cannot be read at all) on an entry that
    // does not read: damage.
    if (zip.isForeignEncrypted(page)) {
        refuse(code, path, zipKind, configured,
               QStringLiteral("its start page %1 does not decrypt with the shell's password (%2): pack the package "
                              "with package-builder --encrypt, or pack a plain zip with package-builder without "
                              "--encrypt and set %3")
                   .arg(page, failure, setting(QStringLiteral("[wrapper] encrypted=false"))));
    }
    refuseDamagedStartPage(path, zipKind, configured, page, code, failure);
}

void checkStartPage(const KelPakArchiveManager& kelpak, const QString& path, const QString& configured)
{
    const QString page = startPagePath();
    if (!kelpak.contains(page))
        refuseWithoutStartPage(kelpak, path, kelpakKind, configured, page);
    try {
        kelpak.readAll(page);
    } catch (const ArchiveException& e) {
        refuseDamagedStartPage(path, kelpakKind, configured, page, e.code, e.message);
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
    QStringList sentences;
    QString first;
    const int foreign = zip.foreignEncryptedEntryCount(&first);
    if (foreign > 0)
        sentences << QStringLiteral("%1 of its %2 entries are encrypted with another password than the shell's (%3 "
                                    "is one) and cannot be served; the page gets an error for each. Pack the package "
                                    "again with package-builder --encrypt, or as a plain zip with package-builder "
                                    "without --encrypt and set %4.")
                         .arg(foreign)
                         .arg(zip.entryCount())
                         .arg(first, setting(QStringLiteral("[wrapper] encrypted=false")));
    const int damaged = zip.damagedEncryptedEntryCount(&first);
    if (damaged > 0)
        sentences << QStringLiteral("%1 of its %2 entries are damaged (%3 is one) and cannot be served; the page "
                                    "gets an error for each. Copy or pack it again.")
                         .arg(damaged)
                         .arg(zip.entryCount())
                         .arg(first);
    if (!sentences.isEmpty())
        qWarning("Content archive %s: %s", qUtf8Printable(native), qUtf8Printable(sentences.join(QLatin1Char(' '))));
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
        refuse(UNZ_OPENERROR, path, kind, configured,
               QStringLiteral("not readable: it is a folder, not an archive: replace it with the archive: move the "
                              "folder away and pack the package folder in its place with %1")
                   .arg(packCommand(path, kind)));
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
            if (use == ArchiveUse::ServesPage) {
                std::unique_ptr<KelPakArchiveManager> owned(manager);
                checkStartPage(*owned, path, configured);
                owned.release();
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

void checkForwardStartPage(const QString& base)
{
    const QString page = startPagePath();
    const QString file = QDir::cleanPath(base + QLatin1Char('/') + page);
    const QFileInfo info(file);
    QString wrong;
    if (!info.exists()) {
        wrong = QStringLiteral("missing");
    } else if (info.isDir()) {
        wrong = QStringLiteral("not a file: it is a folder");
    } else {
        // Through the door, so that a FIFO there does not hold the start up.
        FileDoor::Verdict verdict;
        if (!FileDoor::openForReading(file, &verdict))
            wrong = QStringLiteral("not readable: %1").arg(verdict.why);
    }
    if (wrong.isEmpty())
        return;
    const QString folder = page.left(page.indexOf(QLatin1Char('/')) + 1);
    throw ArchiveException(
        UNZ_OPENERROR,
        QStringLiteral("%1 (the start page, [wrapper] interceptor=ForwardRequestInterceptor): %2: copy the package "
                       "folder's %3 into %4, so that it holds %5, or remove [wrapper] interceptor%6 to serve the "
                       "page out of the archive")
            .arg(QDir::toNativeSeparators(QFileInfo(file).absoluteFilePath()), wrong, folder,
                 QDir::toNativeSeparators(QFileInfo(base).absoluteFilePath()), page, configFileSuffix()));
}
