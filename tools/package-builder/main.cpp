// package-builder: packs a package folder into a zip archive for the shell.
//
//   package-builder [--encrypt] <package folder> <output>
//
// With --encrypt every entry is encrypted with the password the shell reads
// encrypted archives with.

#include "FolderZipper.h"
#include "PackerSupport.h"
#include "content/ZipPassword.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

const char* const Usage =
    "usage: package-builder [--encrypt] <package folder> <output>\n"
    "\n"
    "Packs a package folder into a zip archive (data.bin) that the shell serves\n"
    "its start page /wrapper/wrapper/index.html from. Every file below the folder\n"
    "becomes an entry named by its path inside the folder.\n"
    "\n"
    "  --encrypt   encrypt every entry with the shell's own password; the shell\n"
    "              reads such an archive when kelshell.config keeps [wrapper]\n"
    "              encrypted=true (the default)\n"
    "  -h, --help  show this text\n"
    "\n"
    "The package folder:\n"
    "%1"
    "\n"
    "The archive is written beside <output> first and replaces it only when it\n"
    "is complete: a failed run leaves an existing <output> as it was.\n"
    "Exit status: 0 packed, 1 packing failed, 2 wrong arguments or input.\n";

void printError(const QString& text)
{
    std::fputs(("package-builder: " + text + "\n").toLocal8Bit().constData(), stderr);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const packer::Arguments args =
        packer::parseArguments(app.arguments().mid(1), {QStringLiteral("--encrypt")});
    const QByteArray usage = QString::fromLatin1(Usage).arg(packer::expectedTree()).toLocal8Bit();
    if (args.help) {
        std::fputs(usage.constData(), stdout);
        return packer::Packed;
    }
    if (!args.error.isEmpty()) {
        printError(args.error);
        std::fputs(usage.left(usage.indexOf('\n') + 1).constData(), stderr);
        std::fputs("Run with --help for more.\n", stderr);
        return packer::BadInput;
    }
    QString problem = packer::checkPackageFolder(args.folder);
    if (problem.isEmpty())
        problem = packer::checkOutput(args.output, args.folder);
    if (!problem.isEmpty()) {
        printError(problem);
        return packer::BadInput;
    }

    const bool encrypt = args.flags.contains(QStringLiteral("--encrypt"));
    FolderZipper zipper(encrypt ? ZipPassword::generate() : QByteArray());
    std::unique_ptr<packer::Progress> progress;
    zipper.setProgressHandler([&](qint64 filesDone, qint64 filesTotal, qint64 bytesDone, qint64 bytesTotal) {
        if (!progress)
            progress.reset(new packer::Progress(QStringLiteral("package-builder"), filesTotal, bytesTotal));
        progress->update(filesDone, bytesDone);
    });
    const bool packed = zipper.pack(args.folder, args.output);
    if (progress)
        progress->finish();
    if (!packed) {
        printError(zipper.error());
        return packer::PackingFailed;
    }
    return packer::Packed;
}
