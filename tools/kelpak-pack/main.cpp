// kelpak-pack: packs a package folder into a KelPak archive for the shell.
//
//   kelpak-pack <package folder> <output>
//
// A KelPak archive names its root folder in every path, so the package's
// wrapper/ folder is what goes in: its members are then found as
// wrapper/wrapper/index.html, the shell's start page.

#include "tools/common/PackerSupport.h"

#include "kelpak/Archive.h"
#include "kelpak/Entry.h"

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFileInfo>

#include <cerrno>
#include <cstdio>
#include <stdexcept>

namespace {

// The tool's own part of its help text; packer::startPacker adds what both
// packers share (--help, the package tree, the replace, the exit status).
const char* const Usage =
    "usage: kelpak-pack <package folder> <output>\n"
    "\n"
    "Packs a package folder into a KelPak archive (data.bin) that the shell\n"
    "serves its start page /wrapper/wrapper/index.html from; the shell reads it\n"
    "when kelshell.config says [wrapper] archiveManager=kelpak. The archive holds\n"
    "the folder's wrapper/ tree; hidden files and symbolic links are left out.\n"
    "\n";

void printError(const QString& text)
{
    packer::printError(QStringLiteral("kelpak-pack"), text);
}

// The files the library will store below `dir` (it leaves out hidden
// entries and symbolic links), for the progress line. Answers what cannot be
// read, or nothing: the library would leave an unreadable file or folder out
// without a word.
QString countFiles(const QString& dir, qint64& files, qint64& bytes)
{
    const QFileInfoList items =
        QDir(dir).entryInfoList(QDir::Dirs | QDir::Files | QDir::NoSymLinks | QDir::NoDotAndDotDot);
    for (const QFileInfo& item : items) {
        if (!item.isReadable() || (item.isDir() && !item.isExecutable()))
            return QStringLiteral("cannot read %1: %2")
                .arg(QDir::toNativeSeparators(item.filePath()), packer::systemReason(EACCES));
        if (item.isDir()) {
            const QString problem = countFiles(item.absoluteFilePath(), files, bytes);
            if (!problem.isEmpty())
                return problem;
        } else {
            ++files;
            bytes += item.size();
        }
    }
    return QString();
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    packer::Arguments args;
    const int done =
        packer::startPacker(QStringLiteral("kelpak-pack"), app.arguments().mid(1), {}, Usage, &args);
    if (done >= 0)
        return done;

    // Only wrapper/ has a place in the archive; say what stays behind.
    QStringList others = QDir(args.folder).entryList(QDir::Dirs | QDir::Files | QDir::NoDotAndDotDot, QDir::Name);
    others.removeAll(QStringLiteral("wrapper"));
    if (!others.isEmpty())
        printError(QStringLiteral("left out (only wrapper/ goes into the archive): %1")
                       .arg(others.join(QStringLiteral(", "))));

    const QString wrapper = QDir(args.folder).filePath(QStringLiteral("wrapper"));
    qint64 filesTotal = 0;
    qint64 bytesTotal = 0;
    const QString unreadable = countFiles(wrapper, filesTotal, bytesTotal);
    if (!unreadable.isEmpty()) {
        printError(unreadable);
        return packer::PackingFailed;
    }

    QString error;
    const QString partial = packer::preparePartial(args.output, &error);
    if (partial.isEmpty()) {
        printError(error);
        return packer::PackingFailed;
    }

    kelpak::Archive archive;
    packer::Progress progress(QStringLiteral("kelpak-pack"), filesTotal, bytesTotal);
    qint64 filesDone = 0;
    qint64 bytesDone = 0;
    qint64 compressedSourceSize = 0;
    QObject::connect(&archive, &kelpak::Archive::entryCompressed,
                     [&](const kelpak::Entry&, qlonglong size, qlonglong) { compressedSourceSize = size; });
    QObject::connect(&archive, &kelpak::Archive::entryOpened, [&](const kelpak::Entry& entry) {
        ++filesDone;
        bytesDone += entry.options().testFlag(kelpak::Entry::Compressed) ? compressedSourceSize : entry.size();
        progress.update(filesDone, bytesDone);
    });

    // The library reports a target that takes no more bytes without the
    // system's reason; errno still holds it (e.g. "No space left on device").
    errno = 0;
    QString failure;
    try {
        if (!archive.save(QDir(wrapper), partial))
            failure = QStringLiteral("cannot create %1: %2")
                          .arg(QDir::toNativeSeparators(partial), packer::systemReason(errno ? errno : EIO));
    } catch (const std::exception& e) {
        const int reason = errno;
        failure = QString::fromUtf8(e.what());
        if (reason != 0 && failure.startsWith(QLatin1String("Target device cannot be written")))
            failure += QStringLiteral(" (%1)").arg(packer::systemReason(reason));
    }
    progress.finish();
    if (!failure.isEmpty()) {
        QFile::remove(partial);
        printError(QStringLiteral("cannot pack %1 into %2: %3")
                       .arg(QDir::toNativeSeparators(args.folder), QDir::toNativeSeparators(args.output), failure));
        return packer::PackingFailed;
    }
    if (!packer::commitPartial(partial, args.output, &error)) {
        printError(error);
        return packer::PackingFailed;
    }
    return packer::Packed;
}
