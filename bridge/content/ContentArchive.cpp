#include "ContentArchive.h"

#include "KelPakArchiveManager.h"
#include "ZipArchiveAccessManager.h"
#include "core/ArchiveException.h"
#include "kelpak/NotKelPakArchive.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>

#include <quazip/quazip.h>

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
            refuse(kelpakRefused, path, kind, configured, QStringLiteral("not a KelPak archive"));
        } catch (const std::exception& e) {
            refuse(kelpakRefused, path, kind, configured,
                   QStringLiteral("damaged directory: ") + QString::fromUtf8(e.what()));
        }
    }

    try {
        return new ZipArchiveAccessManager(path, nullptr);
    } catch (const ArchiveException& e) {
        refuse(e.code, path, kind, configured, e.message);
    }
}
