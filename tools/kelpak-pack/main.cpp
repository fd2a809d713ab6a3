// kelpak-pack: packs a package folder into a KelPak archive for the shell.
//
//   kelpak-pack <package folder> <output>
//
// A KelPak archive names its root folder in every path, so the package's
// wrapper/ folder is what goes in: its members are then found as
// wrapper/wrapper/index.html, the shell's start page.

#include "KelPakPacker.h"
#include "tools/common/PackerSupport.h"

#include <QCoreApplication>
#include <QDir>
#include <QStringList>

#include <set>

namespace {

// The tool's own part of its help text; packer::startPacker adds what both
// packers share (--help, the package tree, the replace, the exit status).
const char* const Usage =
    "usage: kelpak-pack <package folder> <output>\n"
    "\n"
    "Packs a package folder into a KelPak archive (data.bin) that the shell\n"
    "serves its start page /wrapper/wrapper/index.html from; the shell reads it\n"
    "when kelshell.config says [wrapper] archiveManager=kelpak. The archive holds\n"
    "the folder's wrapper/ tree; hidden files and folders, symbolic links and\n"
    "special files (FIFOs, devices, sockets) are left out, each one named.\n"
    "The archive finds names regardless of letter case: two names in one folder\n"
    "that differ only in case (A.txt and a.txt) fail the run, naming both, and a\n"
    "start page named in another case (Index.html) is packed, with a note that\n"
    "a zip archive of the folder would not start.\n"
    "\n";

const QString Tool = QStringLiteral("kelpak-pack");

void printError(const QString& text)
{
    packer::printError(Tool, text);
}

// What the page loses, and what to do about it, for the kinds of paths left
// out inside wrapper/.
QString leftOutHint(const std::set<KelPakPacker::LeftOut>& kinds)
{
    QStringList fixes;
    if (kinds.count(KelPakPacker::LeftOut::Hidden))
        fixes << QStringLiteral("rename the hidden files and folders the page needs");
    if (kinds.count(KelPakPacker::LeftOut::SymbolicLink))
        fixes << QStringLiteral("put a copy of what a link leads to in its place (package-builder follows links)");
    if (kinds.count(KelPakPacker::LeftOut::Special))
        fixes << QStringLiteral("remove the special files");
    if (fixes.isEmpty())
        return QString();
    return QStringLiteral("the page cannot load what is left out inside wrapper/: ") + fixes.join(QStringLiteral("; "));
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    packer::Arguments args;
    const int done = packer::startPacker(Tool, app.arguments().mid(1), {}, Usage, &args, packer::NameCase::Ignored);
    if (done >= 0)
        return done;
    if (packer::findStartPage(args.folder, packer::NameCase::Exact).isEmpty()) {
        const QString startPage = packer::findStartPage(args.folder, packer::NameCase::Ignored);
        printError(QStringLiteral("the start page is %1: the shell finds it in a KelPak archive, whose names ignore "
                                  "letter case, but a zip archive of this folder would not start, as the shell asks "
                                  "for %2 and zip names must match exactly. Rename it to index.html for both.")
                       .arg(QDir::toNativeSeparators(startPage), QString::fromLatin1(packer::StartPage)));
    }

    KelPakPacker packing;
    std::set<KelPakPacker::LeftOut> leftOutKinds;
    packing.setLeftOutHandler([&](KelPakPacker::LeftOut why, const QString& path, const QString& what) {
        printError(QStringLiteral("left out %1: %2").arg(path, what));
        if (why != KelPakPacker::LeftOut::BesideWrapper)
            leftOutKinds.insert(why);
    });
    return packer::runPacker(Tool, packing, args.folder, args.output, [&]() {
        const QString hint = leftOutHint(leftOutKinds);
        if (!hint.isEmpty())
            printError(hint);
    });
}
