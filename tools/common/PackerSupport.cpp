/*
 * Supplies what both packers share before and around packing: reading the command line, checking
 * that the package folder holds the start page and that the output may be written, and the help,
 * error, summary and progress text. startPacker chains these steps in order: parseArguments, then
 * checkPackageFolder, then checkOutput, which ends in the file door's checkOutputNode. The
 * byte-level helpers (listFolder, displayPath, stampOf, stampChange) work on paths as the file
 * system holds them, so names that are not valid UTF-8 can still be listed, shown and compared.
 * Progress is the one piece with state: it keeps the last counts and two timers that decide when
 * its line is redrawn.
 */
#include "PackerSupport.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QLocale>
#include <QTextStream>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>

#include <dirent.h>
#include <fcntl.h>
#include <unistd.h>

namespace packer {

// The one definition of the path every check here looks for; findStartPage tries it exactly as
// written before any search that ignores letter case.
const char* const StartPage = "wrapper/wrapper/index.html";

namespace {

// Every path put into a message goes through here, so the user sees the platform's own separators.
QString nativePath(const QString& path)
{
    return QDir::toNativeSeparators(path);
}

// The canonical form of a path that need not exist yet: its folder resolved,
// its own name kept. Empty when the folder does not exist.
QString canonicalOfFutureFile(const QString& path)
{
    // Only the folder goes through canonicalFilePath, which answers empty for a folder that does
    // not exist; the file's own name is kept as given because the file may not exist yet.
    const QFileInfo info(path);
    const QString folder = QFileInfo(info.absolutePath()).canonicalFilePath();
    if (folder.isEmpty())
        return QString();
    return QDir(folder).filePath(info.fileName());
}

// The file at `relative` below `dir`, with every part of the path compared
// regardless of letter case where no exact match is there. Empty when there
// is no such file.
QString findFileAnyCase(const QDir& dir, const QString& relative)
{
    // Walks the path one part at a time from the cleaned absolute folder, so a match found
    // regardless of case at one level is the folder searched at the next.
    QString current = QDir::cleanPath(dir.absolutePath());
    const QStringList parts = relative.split(QLatin1Char('/'), Qt::SkipEmptyParts);
    for (const QString& part : parts) {
        const QString exact = current + QLatin1Char('/') + part;
        // An exact name that exists is taken without listing the folder, so the exact spelling
        // wins over any variant in another case.
        if (QFileInfo::exists(exact)) {
            current = exact;
            continue;
        }
        // Hidden and system entries are listed too, so a part starting with a dot can still match;
        // the list is sorted by name, so when several names differ only in case the first in that
        // order is taken.
        const QStringList names = QDir(current).entryList(
            QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot, QDir::Name);
        const auto match = std::find_if(names.cbegin(), names.cend(), [&](const QString& name) {
            return name.compare(part, Qt::CaseInsensitive) == 0;
        });
        // No entry at this level matches in any case: the whole path has no match.
        if (match == names.cend())
            return QString();
        current += QLatin1Char('/') + *match;
    }
    // A path that ends at a folder, or at anything else that is not a file, counts as no match.
    return QFileInfo(current).isFile() ? current : QString();
}

// The one folder inside `folder` that is a package folder (its start page
// matched regardless of letter case), as `folder` names it; empty when
// there is none or more than one.
QString heldPackageFolder(const QString& folder)
{
    const QDir dir(folder);
    const QStringList names = dir.entryList(QDir::Dirs | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
    // Set on the first subfolder holding the start page; a second one returns empty at once, since
    // which folder was meant cannot be told.
    QString found;
    for (const QString& name : names) {
        if (findFileAnyCase(QDir(dir.filePath(name)), QString::fromLatin1(StartPage)).isEmpty())
            continue;
        if (!found.isEmpty())
            return QString();
        found = dir.filePath(name);
    }
    return found;
}

} // namespace

// One pass sorts options from positionals. A known flag given twice is stored once, and only the
// first unknown option becomes the error. A lone "-" has size 1 and is taken as a positional.
// Example: ["-z", "a", "--", "-b"] with "-z" known gives flags ["-z"], folder "a" and output "-b".
Arguments parseArguments(const QStringList& arguments, const QStringList& knownFlags)
{
    Arguments result;
    QStringList positional;
    bool optionsEnded = false;
    for (const QString& argument : arguments) {
        // After "--" every argument is positional, even "--help" or one starting with a dash.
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
    // The count is checked only when no option error came first and help was not asked for, so
    // "--help" alone still just shows the help.
    if (result.error.isEmpty() && !result.help) {
        if (positional.size() < 2)
            result.error = QStringLiteral("the package folder and the output file are both needed");
        else if (positional.size() > 2)
            result.error = QStringLiteral("too many arguments: %1").arg(positional.mid(2).join(QLatin1Char(' ')));
    }
    // Folder and output are filled whenever exactly two positionals were given, even when an
    // option error was set.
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
                         "The archive is written beside <output> first, under a new name of its own\n"
                         "(.<output's name>.XXXXXX), and replaces it only when it is complete and\n"
                         "reads back: a failed run leaves an existing <output> as it was. A packed\n"
                         "run ends with one line on stdout: the files and bytes packed.\n"
                         "The archive is written only to a file or a new name: a FIFO, device or\n"
                         "socket at <output> (or behind a link there), or another user's file or\n"
                         "link in a folder others may write in, is refused and left as it is.\n"
                         "SIGINT (Ctrl-C), SIGTERM and SIGHUP remove the file being written and end\n"
                         "the run by that signal; <output> stays as it was.\n"
                         "\n"
                         "Exit status:\n"
                         "  0  packed\n"
                         "  1  packing failed while writing: the disk, the output's folder, a file\n"
                         "     that changed or could not be read while it was packed, an archive\n"
                         "     that does not read back\n"
                         "  2  wrong arguments, or a package folder or output that cannot be packed\n"
                         "     as it is (what is wrong is said before anything is written)\n");
}

// With NameCase::Exact only the exact path counts. With Ignored the outer wrapper folder must
// still be there under that exact name, and only the two levels below it are matched regardless of
// case.
QString findStartPage(const QString& folder, NameCase nameCase)
{
    const QDir dir(folder);
    const QString exact = dir.filePath(QString::fromLatin1(StartPage));
    if (QFileInfo(exact).isFile())
        return exact;
    const QString wrapper = dir.filePath(QStringLiteral("wrapper"));
    if (nameCase == NameCase::Exact || !QFileInfo(wrapper).isDir())
        return QString();
    return findFileAnyCase(QDir(wrapper), QStringLiteral("wrapper/index.html"));
}

QString checkPackageFolder(const QString& folder, NameCase startPageCase)
{
    const QFileInfo info(folder);
    // Basic failures return at once with the system's text for ENOENT or EACCES, as if the open
    // itself had failed.
    if (!info.exists())
        return QStringLiteral("cannot read %1: %2").arg(nativePath(folder), systemReason(ENOENT));
    if (!info.isDir())
        return QStringLiteral("%1 is not a folder: give the package folder, the one that holds %2")
            .arg(nativePath(folder), QString::fromLatin1(StartPage));
    // Listing a folder needs read permission and entering it needs search (execute) permission, so
    // both are required.
    if (!info.isReadable() || !info.isExecutable())
        return QStringLiteral("cannot read %1: %2").arg(nativePath(folder), systemReason(EACCES));

    // A start page found means the folder is fine; everything after this only builds the error and
    // its hint.
    if (!findStartPage(folder, startPageCase).isEmpty())
        return QString();
    const QDir dir(folder);
    const QFileInfo start(dir.filePath(QString::fromLatin1(StartPage)));

    QString message;
    if (start.exists())
        message = QStringLiteral("%1 is not a package folder: %2 is not a file.")
                      .arg(nativePath(folder), nativePath(start.filePath()));
    else
        message = QStringLiteral("%1 is not a package folder: %2 is missing.")
                      .arg(nativePath(folder), nativePath(start.filePath()));

    // The usual slips: the start page named in another letter case, the
    // page's own folder or the outer wrapper/ folder given, the folder that
    // holds the package folder given, the page's files loose in the folder.
    const QString startPage = QString::fromLatin1(StartPage);
    // The cleaned absolute path lets fileName give the folder's own name even when "." or a
    // trailing slash was given.
    const QString absolute = QDir::cleanPath(dir.absolutePath());
    const QString parent = QFileInfo(absolute).absolutePath();
    const bool namedWrapper = QFileInfo(absolute).fileName() == QLatin1String("wrapper");
    const bool parentNamedWrapper = QFileInfo(parent).fileName() == QLatin1String("wrapper");
    QString page; // the start page found where the hint puts it
    const QString otherCase = findFileAnyCase(dir, startPage);
    QString held; // the package folder inside the one given
    // The hints are tried in order and at most one is added; the case mismatch goes first because
    // then the package is really there. `page` and `held` are assigned inside the conditions, so
    // `page` holds what the matching hint found, or stays empty.
    if (!otherCase.isEmpty() && startPageCase == NameCase::Exact) {
        message += QStringLiteral("\n%1 is there, but its name differs in letter case: the shell asks for %2 "
                                  "exactly, and a zip archive matches names with their case. Rename it.")
                       .arg(nativePath(otherCase), startPage);
    } else if (!otherCase.isEmpty()) {
        // Only the outer wrapper/ folder can differ: the archive holds the
        // folder of that exact name.
        message += QStringLiteral("\n%1 is there, but its name differs in letter case: the archive holds the "
                                  "package's wrapper/ folder, named exactly so. Rename it.")
                       .arg(nativePath(otherCase));
    } else if (namedWrapper && parentNamedWrapper
               && !(page = findFileAnyCase(dir, QStringLiteral("index.html"))).isEmpty()) {
        // Example: given /p/wrapper/wrapper holding index.html, parent is /p/wrapper and the hint
        // names /p.
        message += QStringLiteral("\nThis is the page's own folder, wrapper/wrapper/: give the package folder "
                                  "two levels up, %1, instead.")
                       .arg(nativePath(QFileInfo(parent).absolutePath()));
    } else if (namedWrapper && !(page = findFileAnyCase(dir, QStringLiteral("wrapper/index.html"))).isEmpty()) {
        // Example: given /p/wrapper holding wrapper/index.html, the hint names /p.
        message += QStringLiteral("\nThis looks like the package's outer wrapper/ folder: give %1 instead.")
                       .arg(nativePath(parent));
    } else if (!(held = heldPackageFolder(folder)).isEmpty()) {
        message += QStringLiteral("\nThis folder holds the package folder %1: give that instead.")
                       .arg(nativePath(held));
    } else if (!(page = findFileAnyCase(dir, QStringLiteral("index.html"))).isEmpty()) {
        message += QStringLiteral("\nThe page's files belong in %1.")
                       .arg(nativePath(dir.filePath(QStringLiteral("wrapper/wrapper"))));
    }
    // Only a page found by one of the hints can lead here; the name is compared exactly, so an
    // "Index.HTML" found regardless of case gets a rename hint when the archive matches names with
    // their case.
    if (!page.isEmpty() && startPageCase == NameCase::Exact && QFileInfo(page).fileName() != QLatin1String("index.html"))
        message += QStringLiteral("\nThe start page's name is index.html exactly, in lower case: rename %1.")
                       .arg(nativePath(page));
    message += QStringLiteral("\nA package folder looks like this:\n") + expectedTree();
    return message;
}

QString checkOutput(const QString& output, const QString& folder)
{
    // The checks run cheapest first and stop at the first problem.
    if (output.isEmpty())
        return QStringLiteral("the output file name is empty");
    const QFileInfo info(output);
    // isDir follows a symbolic link, so a link to a folder is refused here too.
    if (info.isDir())
        return QStringLiteral("%1 is a folder: give the path of the archive file to write").arg(nativePath(output));
    const QString parent = info.absolutePath();
    const QFileInfo parentInfo(parent);
    if (!parentInfo.exists())
        return QStringLiteral("cannot write %1: folder %2: %3")
            .arg(nativePath(output), nativePath(parent), systemReason(ENOENT));
    if (!parentInfo.isDir())
        return QStringLiteral("cannot write %1: %2 is not a folder").arg(nativePath(output), nativePath(parent));

    // Both paths are resolved before they are compared, so links and ".." cannot hide an output
    // inside the folder. The added slash keeps a sibling such as /p/pkg2/x.zip from matching root
    // /p/pkg; a root already ending in a slash (the file system root) is used as it is. When
    // either path cannot be resolved, this check is skipped.
    const QString target = canonicalOfFutureFile(output);
    const QString root = QFileInfo(folder).canonicalFilePath();
    if (!target.isEmpty() && !root.isEmpty()
        && (target.startsWith(root.endsWith(QLatin1Char('/')) ? root : root + QLatin1Char('/'))))
        return QStringLiteral("%1 lies inside the package folder %2: the archive would be packed into "
                              "itself. Write it outside the package folder.")
            .arg(nativePath(output), nativePath(folder));
    return checkOutputNode(output);
}

QString checkOutputNode(const QString& output)
{
    // Only the three refusals the door can tell before writing give a message; None and Failed
    // pass, and a real failure then shows up in the staged write itself.
    const FileDoor::Verdict verdict = FileDoor::check(output);
    switch (verdict.refusal) {
    case FileDoor::Refusal::NotRegular:
    case FileDoor::Refusal::Foreign:
    case FileDoor::Refusal::Denied:
        return outputRefusal(output, verdict);
    case FileDoor::Refusal::None:
    case FileDoor::Refusal::Failed:
        break;
    }
    return QString();
}

QString outputRefusal(const QString& output, const FileDoor::Verdict& verdict)
{
    // The door names what it found, which may lie behind a link: the path
    // given is named as well.
    QString line = verdict.why;
    // The door's text is kept; the given path is put in front only when neither its given nor its
    // absolute form already appears there, so the path is never named twice.
    const QString absolute = QDir::cleanPath(QFileInfo(output).absoluteFilePath());
    if (!line.contains(nativePath(output)) && !line.contains(nativePath(absolute)))
        line = QStringLiteral("cannot write %1: %2").arg(nativePath(output), line);
    // NotRegular and Foreign get advice appended; Denied keeps the door's text alone.
    switch (verdict.refusal) {
    case FileDoor::Refusal::NotRegular:
        return line + QStringLiteral(": the archive replaces only a file; give the path of the archive file to write");
    case FileDoor::Refusal::Foreign:
        return line + QStringLiteral(": the archive is not written there; write it elsewhere");
    case FileDoor::Refusal::Denied:
    case FileDoor::Refusal::None:
    case FileDoor::Refusal::Failed:
        break;
    }
    return line;
}

bool isValidUtf8(const QByteArray& bytes)
{
    // Invalid sequences (stray bytes, overlong forms, surrogates) decode to
    // U+FFFD, which does not encode back to them.
    return QString::fromUtf8(bytes).toUtf8() == bytes;
}

// readlink adds no terminating zero, so only the returned length is taken from the buffer.
QString linkText(const QByteArray& path)
{
    QByteArray target(4096, Qt::Uninitialized);
    const ssize_t length = ::readlink(path.constData(), target.data(), size_t(target.size()));
    return length < 0 ? QStringLiteral("?") : displayPath(target.left(int(length)));
}

QString displayPath(const QByteArray& path)
{
    QString result;
    int at = 0;
    while (at < path.size()) {
        const uchar lead = uchar(path.at(at));
        // The lead byte's high bits give the sequence length: 0xxxxxxx one byte, 110xxxxx two,
        // 1110xxxx three, 11110xxx four; any other lead, such as a continuation byte, gives 0.
        const int length = lead < 0x80 ? 1
                           : (lead & 0xE0) == 0xC0 ? 2
                           : (lead & 0xF0) == 0xE0 ? 3
                           : (lead & 0xF8) == 0xF0 ? 4
                                                    : 0;
        // A sequence cut short by the end of the path, or one isValidUtf8 rejects (overlong,
        // surrogate), falls through to the escape.
        if (length > 0 && at + length <= path.size()) {
            const QByteArray sequence = path.mid(at, length);
            if (isValidUtf8(sequence)) {
                result += QString::fromUtf8(sequence);
                at += length;
                continue;
            }
        }
        // Only the lead byte is escaped and the scan moves on by one, so the bytes after a bad
        // lead get their own chance to decode. Example: the bytes 'a', 0xFF, 'b' show as "a\xFFb".
        result += QStringLiteral("\\x") + QStringLiteral("%1").arg(lead, 2, 16, QLatin1Char('0')).toUpper();
        ++at;
    }
    return QDir::toNativeSeparators(result);
}

QString notUtf8Message(const QByteArray& path)
{
    return QStringLiteral("the name of %1 is not valid UTF-8 (\\xNN marks each byte that is not): the page "
                          "asks for its files by UTF-8 names and could never load it. Rename it.")
        .arg(displayPath(path));
}

bool listFolder(const QByteArray& path, QList<QByteArray>* names, QString* error)
{
    const auto failed = [&](int reason) {
        *error = QStringLiteral("cannot read %1: %2").arg(displayPath(path), systemReason(reason));
        return false;
    };
    names->clear();
    // opendir and readdir work on raw bytes, so names that are not UTF-8 come back unchanged.
    DIR* dir = ::opendir(path.constData());
    if (!dir)
        return failed(errno);
    for (;;) {
        // readdir returns null both at the end and on an error; errno is cleared first so only a
        // non-zero value after a null means an error.
        errno = 0;
        const dirent* item = ::readdir(dir);
        if (!item) {
            if (errno != 0) {
                // errno is saved before closedir, which may change it.
                const int reason = errno;
                ::closedir(dir);
                return failed(reason);
            }
            break;
        }
        if (std::strcmp(item->d_name, ".") != 0 && std::strcmp(item->d_name, "..") != 0)
            names->append(QByteArray(item->d_name));
    }
    ::closedir(dir);
    // Sorted by bytes, not by locale, so the order does not depend on the user's settings.
    std::sort(names->begin(), names->end());
    return true;
}

FileStamp stampOf(const struct stat& info)
{
    FileStamp stamp;
    stamp.device = info.st_dev;
    stamp.inode = info.st_ino;
    stamp.size = qint64(info.st_size);
    // Both times are kept with nanoseconds, so a write within the same second as the survey still
    // shows.
    stamp.modified = info.st_mtim;
    stamp.changed = info.st_ctim;
    return stamp;
}

// Checks from the largest change to the smallest: type, then identity (device and inode), size,
// and the two times; only the first difference found is reported. Example: a file stamped at 10
// bytes that now has 12 gives "12 bytes now, 10 expected".
QString stampChange(const FileStamp& before, const struct stat& now)
{
    const auto same = [](const struct timespec& a, const struct timespec& b) {
        return a.tv_sec == b.tv_sec && a.tv_nsec == b.tv_nsec;
    };
    if (!S_ISREG(now.st_mode))
        return QStringLiteral("it is now %1").arg(describeType(now.st_mode));
    if (now.st_dev != before.device || now.st_ino != before.inode)
        return QStringLiteral("another file took its place");
    if (qint64(now.st_size) != before.size)
        return QStringLiteral("%1 bytes now, %2 expected").arg(qint64(now.st_size)).arg(before.size);
    if (!same(now.st_mtim, before.modified) || !same(now.st_ctim, before.changed))
        return QStringLiteral("it was written to after it was looked at");
    return QString();
}

QString describeType(mode_t mode)
{
    if (S_ISREG(mode))
        return QStringLiteral("a file");
    if (S_ISDIR(mode))
        return QStringLiteral("a folder");
    // A symbolic link can only show up here when the mode came from lstat; stat follows the link.
    if (S_ISLNK(mode))
        return QStringLiteral("a symbolic link");
    if (S_ISFIFO(mode))
        return QStringLiteral("a FIFO (named pipe)");
    if (S_ISCHR(mode))
        return QStringLiteral("a character device");
    if (S_ISBLK(mode))
        return QStringLiteral("a block device");
    if (S_ISSOCK(mode))
        return QStringLiteral("a socket");
    return QStringLiteral("neither a file nor a folder");
}

void printSummary(const QString& tool, qint64 files, qint64 bytes, const QString& output)
{
    QString size = bytes == 1 ? QStringLiteral("1 byte") : QStringLiteral("%1 bytes").arg(bytes);
    // The readable size is added only from 1024 bytes up, where it says more than the plain count.
    if (bytes >= 1024)
        size += QStringLiteral(" (%1)").arg(QLocale::c().formattedDataSize(bytes));
    const QString line = QStringLiteral("%1: packed %2, %3, into %4\n")
                             .arg(tool, files == 1 ? QStringLiteral("1 file") : QStringLiteral("%1 files").arg(files),
                                  size, nativePath(output));
    std::fputs(line.toLocal8Bit().constData(), stdout);
    // Flushed so the summary is written out at once, whatever stdout is connected to.
    std::fflush(stdout);
}

Progress::Progress(const QString& tool, qint64 totalFiles, qint64 totalBytes)
    : tool(tool)
    , totalFiles(totalFiles)
    , totalBytes(totalBytes)
    , enabled(::isatty(STDERR_FILENO) == 1)
{
    // runPacker makes the line at the first report, which pack() sends as packing starts, so the
    // second of quiet counts from there.
    started.start();
}

Progress::~Progress()
{
    // A line dropped without finish() still ends with its last counts and a newline.
    finish();
}

void Progress::update(qint64 filesDone, qint64 bytesDone)
{
    // The counts are stored even when nothing is drawn, so finish() shows the latest ones.
    lastFiles = filesDone;
    lastBytes = bytesDone;
    // Nothing in the first second; after that at most one redraw every 250 ms.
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
    // No line was drawn (quick run or no terminal): nothing to end.
    if (!shown)
        return;
    show();
    std::fputs("\n", stderr);
    std::fflush(stderr);
    // Cleared so the destructor's call to finish() after an explicit one writes nothing.
    shown = false;
}

void printError(const QString& tool, const QString& text)
{
    std::fputs((tool + QStringLiteral(": ") + text + QLatin1Char('\n')).toLocal8Bit().constData(), stderr);
}

// Answers -1, which no ExitCode uses, to mean that packing may start. Help goes to stdout with
// exit 0; an argument error is followed on stderr by only the first line of the help, the usage
// line.
int startPacker(const QString& tool, const QStringList& arguments, const QStringList& knownFlags,
                const char* usage, Arguments* args, NameCase startPage)
{
    *args = parseArguments(arguments, knownFlags);
    const QByteArray help = (QString::fromLatin1(usage) + helpTail()).toLocal8Bit();
    if (args->help) {
        std::fputs(help.constData(), stdout);
        return Packed;
    }
    if (!args->error.isEmpty()) {
        printError(tool, args->error);
        // When the help holds no newline, indexOf answers -1 and nothing of the help is printed.
        std::fputs(help.left(help.indexOf('\n') + 1).constData(), stderr);
        std::fputs("Run with --help for more.\n", stderr);
        return BadInput;
    }
    // The folder is checked before the output, because checkOutput compares the output against the
    // folder's resolved path.
    QString problem = checkPackageFolder(args->folder, startPage);
    if (problem.isEmpty())
        problem = checkOutput(args->output, args->folder);
    if (!problem.isEmpty()) {
        printError(tool, problem);
        return BadInput;
    }
    return -1;
}

} // namespace packer
