// package-builder: packs a package folder into a zip archive for the shell.
//
//   package-builder [--encrypt] <package folder> <output>
//
// With --encrypt every entry is encrypted with the password the shell reads
// encrypted archives with.

#include "FolderZipper.h"
#include "bridge/content/ZipPassword.h"
#include "tools/common/PackerSupport.h"

#include <QCoreApplication>
#include <QStringList>

#include <cstdio>
#include <memory>

namespace {

// The tool's own part of its help text; packer::startPacker adds what both
// packers share (--help, the package tree, the replace, the exit status).
const char* const Usage =
    "usage: package-builder [--encrypt] <package folder> <output>\n"
    "\n"
    "Packs a package folder into a zip archive (data.bin) that the shell serves\n"
    "its start page /wrapper/wrapper/index.html from. Every file below the folder,\n"
    "hidden ones included, becomes an entry named by its path inside the folder;\n"
    "a symbolic link is packed as the file or folder it leads to. A link that\n"
    "leads nowhere or in a loop, a FIFO, device or socket, and a name that is\n"
    "not valid UTF-8 fail the run, naming the path.\n"
    "\n"
    "  --encrypt   encrypt every entry with the shell's own password; the shell\n"
    "              reads such an archive when kelshell.config keeps [wrapper]\n"
    "              encrypted=true (the default)\n";

void printError(const QString& text)
{
    packer::printError(QStringLiteral("package-builder"), text);
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    packer::Arguments args;
    const int done = packer::startPacker(QStringLiteral("package-builder"), app.arguments().mid(1),
                                         {QStringLiteral("--encrypt")}, Usage, &args);
    if (done >= 0)
        return done;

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
    packer::printSummary(QStringLiteral("package-builder"), zipper.filesPacked(), zipper.bytesPacked(), args.output);
    return packer::Packed;
}
