// package-builder: packs a package folder into a zip archive for the shell.
//
//   package-builder [--encrypt] <package folder> <output>
//
// With --encrypt every entry is encrypted with the password the shell reads
// encrypted archives with.

#include "FolderZipper.h"
#include "tools/common/PackerSupport.h"
#include "zipio/ZipPassword.h"

#include <QCoreApplication>
#include <QStringList>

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
    "leads nowhere or in a loop, a FIFO, device or socket, a file or folder\n"
    "that cannot be read, and a name that is not valid UTF-8 fail the run\n"
    "before anything is written, naming the path (exit status 2).\n"
    "\n"
    "  --encrypt   encrypt every entry with the shell's own password; the shell\n"
    "              reads such an archive when kelshell.config keeps [wrapper]\n"
    "              encrypted=true (the default)\n";

const QString Tool = QStringLiteral("package-builder");

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    packer::Arguments args;
    const int done = packer::startPacker(Tool, app.arguments().mid(1), {QStringLiteral("--encrypt")}, Usage, &args);
    if (done >= 0)
        return done;

    const bool encrypt = args.flags.contains(QStringLiteral("--encrypt"));
    FolderZipper zipper(encrypt ? ZipPassword::generate() : QByteArray());
    return packer::runPacker(Tool, zipper, args.folder, args.output);
}
