// kelpak-pack <folder> <output>: packs a folder tree into a KelPak archive.

#include "kelpak/Archive.h"

#include <QCoreApplication>
#include <QDir>
#include <QTextStream>

#include <memory>
#include <stdexcept>

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTextStream err(stderr);
    const QStringList args = app.arguments();
    if (args.size() != 3) {
        err << "usage: kelpak-pack <folder> <output>\n";
        return 2;
    }
    try {
        std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndSave(args.at(2), QDir(args.at(1))));
        if (!archive) {
            err << "kelpak-pack: cannot create " << args.at(2) << "\n";
            return 1;
        }
    } catch (const std::exception& e) {
        err << "kelpak-pack: " << QString::fromUtf8(e.what()) << "\n";
        return 1;
    }
    return 0;
}
