// package-builder: packs a folder into a zip archive for the shell.
//
//   package-builder [--encrypt] <folder> <output>
//
// With --encrypt every entry is encrypted with the password the shell reads
// encrypted archives with.

#include "FolderZipper.h"
#include "content/ZipPassword.h"

#include <QCoreApplication>
#include <QStringList>
#include <QTextStream>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QStringList args = app.arguments().mid(1);
    const bool encrypt = args.removeAll(QStringLiteral("--encrypt")) > 0;
    QTextStream err(stderr);
    if (args.size() != 2) {
        err << "usage: package-builder [--encrypt] <folder> <output>\n";
        return 2;
    }
    FolderZipper zipper(encrypt ? ZipPassword::generate() : QByteArray());
    if (!zipper.pack(args.at(0), args.at(1))) {
        err << "package-builder: " << zipper.error() << "\n";
        return 1;
    }
    return 0;
}
