#include "PackerSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTextStream>

#include <cerrno>
#include <cstdio>
#include <cstring>

#include <fcntl.h>
#include <unistd.h>

namespace packer {

const char* const StartPage = "wrapper/wrapper/index.html";

namespace {

QString nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The canonical form of a path that need not exist yet: its folder resolved,
// its own name kept. Empty when the folder does not exist.
QString canonicalOfFutureFile(const QString& path)
{
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(info.fileName());
}

bool removeFile(const QString& path, QString* error)
{
    if (::unlink(QFile::encodeName(path).constData()) == 0 || errno == ENOENT)
        return true;
    *error = QStringLiteral("cannot remove %1: %2").arg(nativePath(path), systemReason(errno));
    return false;
}

} // namespace

Arguments parseArguments(const QStringList& arguments, const QStringList& knownFlags)
{
    Arguments result;
    QStringList positional;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        if (!optionsEnded && argument == QLatin1String("--")) {
            optionsEnded = true;
        } else if (!optionsEnded && (argument == QLatin1String("--help") || argument == QLatin1String("-h"))) {
            result.help = true;
        } else if (!optionsEnded && argument.startsWith(QLatin1Char('-')) && argument.size() > 1) {
            if (knownFlags.contains(argument)) {
                if (!result.flags.contains(argument))
                    result.flags << argument;
            } else if (result.error.isEmpty()) {
                result.error = QStringLiteral("unknown option %1").arg(argument);
            }
        } else {
            positional << argument;
        }
    }
    if (result.error.isEmpty() && !result.help) {
        if (positional.size() < 2)
            result.error = QStringLiteral("the package folder and the output file are both needed");
        else if (positional.size() > 2)
            result.error = QStringLiteral("too many arguments: %1").arg(positional.mid(2).join(QLatin1Char(' ')));
    }
    if (positional.size() == 2) {
        result.folder = positional.at(0);
        result.output = positional.at(1);
    }
    return result;
}

QString expectedTree()
{
    return QStringLiteral("    <package folder>/\n"
                          "      wrapper/\n"
                          "        wrapper/\n"
                          "          index.html   the page the shell opens first\n"
                          "          ...          its scripts, styles, pages and media\n");
}

QString helpTail()
{
    return QStringLiteral("  -h, --help  show this text\n"
                          "\n"
                          "The package folder:\n")
        + expectedTree()
        + QStringLiteral("\n"
                         "The archive is written beside <output> first and replaces it only when it\n"
                         "is complete: a failed run leaves an existing <output> as it was.\n"
                         "Exit status: 0 packed, 1 packing failed, 2 wrong arguments or input.\n");
}

QString checkPackageFolder(const QString& folder)
{
    const QFileInfo info(folder);
    if (!info.exists())
        return QStringLiteral("cannot read %1: %2").arg(nativePath(folder), systemReason(ENOENT));
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder: give the package folder, the one that holds %2")
            .arg(nativePath(folder), QString::fromLatin1(StartPage));
    if (!info.isReadable() || !info.isExecutable())
        return QStringLiteral("cannot read %1: %2").arg(nativePath(folder), systemReason(EACCES));

    const QDir dir(folder);
    const QFileInfo start(dir.filePath(QString::fromLatin1(StartPage)));
    if (start.isFile())
        return QString();

    QString message;
    if (start.exists())
        message = QStringLiteral("%1 is not a package folder: %2 is not a file.")
                      .arg(nativePath(folder), nativePath(start.filePath()));
    else
        message = QStringLiteral("%1 is not a package folder: %2 is missing.")
                      .arg(nativePath(folder), nativePath(start.filePath()));
    // The two usual slips: one level too deep, or the page's files loose.
    if (QFileInfo(dir.filePath(QStringLiteral("wrapper/index.html"))).isFile()
        && dir.dirName() == QLatin1String("wrapper"))
        message += QStringLiteral("\nThis looks like the package's outer wrapper/ folder: give %1 instead.")
                       .arg(nativePath(QFileInfo(QDir::cleanPath(dir.absolutePath())).absolutePath()));
    else if (QFileInfo(dir.filePath(QStringLiteral("index.html"))).isFile())
        message += QStringLiteral("\nThe page's files belong in %1.")
                       .arg(nativePath(dir.filePath(QStringLiteral("wrapper/wrapper"))));
    message += QStringLiteral("\nA package folder looks like this:\n") + expectedTree();
    return message;
}

QString checkOutput(const QString& output, const QString& folder)
{
    if (output.isEmpty())
        return QStringLiteral("the output file name is empty");
    const QFileInfo info(output);
    if (info.isDir())
        return QStringLiteral("%1 is a folder: give the path of the archive file to write").arg(nativePath(output));
    const QString parent = info.absolutePath();
    const QFileInfo parentInfo(parent);
    if (!parentInfo.exists())
        return QStringLiteral("cannot write %1: folder %2: %3")
            .arg(nativePath(output), nativePath(parent), systemReason(ENOENT));
    if (!parentInfo.isDir())
        return QStringLiteral("cannot write %1: %2 is not a folder").arg(nativePath(output), nativePath(parent));

    const QString target = canonicalOfFutureFile(output);
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (!target.isEmpty() && !root.isEmpty()
        && (target.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'))))
        return QStringLiteral("%1 lies inside the package folder %2: the archive would be packed into "
                              "itself. Write it outside the package folder.")
            .arg(nativePath(output), nativePath(folder));
    return QString();
}

QString preparePartial(const QString& output, QString* error)
{
    const QString partial = output + QStringLiteral(".part");
    const QFileInfo info(partial);
    if (info.isDir() && !info.isSymLink()) {
        *error = QStringLiteral("cannot write %1: a folder of that name is in the way").arg(nativePath(partial));
        return QString();
    }
    if (!removeFile(partial, error))
        return QString();
    return partial;
}

bool commitPartial(const QString& partial, const QString& output, QString* error)
{
    const QByteArray from = QFile::encodeName(partial);
    const QByteArray to = QFile::encodeName(output);
    // The archive's bytes reach the disk before its name does, so that a
    // crash right after the move cannot leave a short file under the name.
    const int fd = ::open(from.constData(), O_RDONLY | O_CLOEXEC);
    if (fd < 0 || ::fsync(fd) != 0) {
        const int reason = errno;
        if (fd >= 0)
            ::close(fd);
        *error = QStringLiteral("cannot write %1: %2").arg(nativePath(partial), systemReason(reason));
        QString ignored;
        removeFile(partial, &ignored);
        return false;
    }
    ::close(fd);
    // rename() replaces an existing output in one step: there is never a
    // moment without a complete file under its name.
    if (::rename(from.constData(), to.constData()) != 0) {
        *error = QStringLiteral("cannot move %1 to %2: %3")
                     .arg(nativePath(partial), nativePath(output), systemReason(errno));
        QString ignored;
        removeFile(partial, &ignored);
        return false;
    }
    // The new name itself is in the folder's entries: flush those too.
    const int dirFd = ::open(QFile::encodeName(QFileInfo(output).absolutePath()).constData(),
                             O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (dirFd >= 0) {
        ::fsync(dirFd);
        ::close(dirFd);
    }
    return true;
}

QString systemReason(int errorNumber)
{
    return QString::fromLocal8Bit(std::strerror(errorNumber));
}

Progress::Progress(const QString& tool, qint64 totalFiles, qint64 totalBytes)
    : tool(tool)
    , totalFiles(totalFiles)
    , totalBytes(totalBytes)
    , enabled(::isatty(STDERR_FILENO) == 1)
{
    started.start();
}

Progress::~Progress()
{
    finish();
}

void Progress::update(qint64 filesDone, qint64 bytesDone)
{
    lastFiles = filesDone;
    lastBytes = bytesDone;
    if (!enabled || started.elapsed() < 1000)
        return;
    if (shown && lastShown.elapsed() < 250)
        return;
    show();
}

void Progress::show()
{
    const QLocale locale = QLocale::c();
    const QString line = QStringLiteral("%1: %2 of %3 files, %4 of %5")
                             .arg(tool)
                             .arg(lastFiles)
                             .arg(totalFiles)
                             .arg(locale.formattedDataSize(lastBytes), locale.formattedDataSize(totalBytes));
    // "\r" goes back to the line's start, "\033[K" clears what is left of
    // a longer earlier line.
    const QByteArray text = "\r" + line.toLocal8Bit() + "\033[K";
    std::fwrite(text.constData(), 1, size_t(text.size()), stderr);
    std::fflush(stderr);
    shown = true;
    lastShown.start();
}

void Progress::finish()
{
    if (!shown)
        return;
    show();
    std::fputs("\n", stderr);
    std::fflush(stderr);
    shown = false;
}

void printError(const QString& tool, const QString& text)
{
    std::fputs((tool + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

int startPacker(const QString& tool, const QStringList& arguments, const QStringList& knownFlags,
                const char* usage, Arguments* args)
{
    *args = parseArguments(arguments, knownFlags);
    const QByteArray help = (QString::fromLatin1(usage) + helpTail()).toLocal8Bit();
    if (args->help) {
        std::fputs(help.constData(), stdout);
        return Packed;
    }
    if (!args->error.isEmpty()) {
        printError(tool, args->error);
        std::fputs(help.left(help.indexOf('\n') + 1).constData(), stderr);
        std::fputs("Run with --help for more.\n", stderr);
        return BadInput;
    }
    QString problem = checkPackageFolder(args->folder);
    if (problem.isEmpty())
        problem = checkOutput(args->output, args->folder);
    if (!problem.isEmpty()) {
        printError(tool, problem);
        return BadInput;
    }
    return -1;
}

} // namespace packer
