#include "KelPakPacker.h"

#include "tools/common/PackerSupport.h"

#include "kelpak/Archive.h"
#include "kelpak/Entry.h"

#include <QCryptographicHash>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStringList>
#include <QVector>

#include <algorithm>
#include <cerrno>
#include <functional>
#include <memory>
#include <numeric>
#include <stdexcept>

#include <sys/stat.h>
#include <unistd.h>

namespace {

constexpr qint64 ChunkSize = 1024 * 1024;

QString shown(const QByteArray& path)
{
    return packer::displayPath(path);
}

} // namespace

void KelPakPacker::setLeftOutHandler(const LeftOutHandler& handler)
{
    leftOut = handler;
}

// Looks at the whole package folder before anything is written: what the
// library will leave out is named, what it cannot read fails the pack, and
// the files it will store are kept for the read-back.
bool KelPakPacker::survey(const QString& folder)
{
    files.clear();
    wrapper = QDir(folder).filePath(QStringLiteral("wrapper"));
    const QByteArray root = QFile::encodeName(QDir::cleanPath(folder));
    QList<QByteArray> names;
    if (!packer::listFolder(root, &names, &message))
        return false;
    for (const QByteArray& name : qAsConst(names)) {
        if (name != "wrapper" && leftOut) {
            const QByteArray path = root + '/' + name;
            struct stat info;
            const bool folderItem = ::lstat(path.constData(), &info) == 0 && S_ISDIR(info.st_mode);
            leftOut(LeftOut::BesideWrapper, shown(path) + (folderItem ? QStringLiteral("/") : QString()),
                    QStringLiteral("only wrapper/ goes into the archive"));
        }
    }
    if (!surveyFolder(root + "/wrapper", QStringLiteral("wrapper/")))
        return false;

    // The start page itself may be what is left out (a symbolic link, or in
    // a folder that is one): the archive would then never start.
    const QString startPage = QString::fromLatin1(packer::StartPage);
    const auto keys = files.keys();
    const bool startPageKept = std::any_of(keys.cbegin(), keys.cend(), [&](const QString& path) {
        return path.compare(startPage, Qt::CaseInsensitive) == 0;
    });
    if (!startPageKept) {
        message = QStringLiteral("the archive would not hold the start page %1 (what is left out is named above), "
                                 "and the shell could not start it. Put the page's own file in its place.")
                      .arg(startPage);
        return false;
    }
    return true;
}

bool KelPakPacker::surveyFolder(const QByteArray& folder, const QString& prefix)
{
    QList<QByteArray> names;
    if (!packer::listFolder(folder, &names, &message))
        return false;
    // What goes into the archive from this folder, in byte order.
    struct Kept
    {
        QString name;
        QByteArray path;
        bool isFolder;
        packer::FileStamp stamp;
    };
    QVector<Kept> kept;
    for (const QByteArray& name : qAsConst(names)) {
        const QByteArray path = folder + '/' + name;
        struct stat info;
        if (::lstat(path.constData(), &info) != 0) {
            message = QStringLiteral("cannot read %1: %2").arg(shown(path), packer::systemReason(errno));
            return false;
        }
        // What the library leaves out: hidden entries, symbolic links, and
        // anything that is neither a file nor a folder.
        LeftOut why = LeftOut::BesideWrapper;
        QString what;
        if (name.startsWith('.')) {
            why = LeftOut::Hidden;
            what = S_ISDIR(info.st_mode) ? QStringLiteral("a hidden folder")
                   : S_ISREG(info.st_mode) ? QStringLiteral("a hidden file")
                                           : QStringLiteral("hidden, and ") + packer::describeType(info.st_mode);
        } else if (S_ISLNK(info.st_mode)) {
            why = LeftOut::SymbolicLink;
            what = QStringLiteral("a symbolic link to %1").arg(packer::linkText(path));
        } else if (!S_ISDIR(info.st_mode) && !S_ISREG(info.st_mode)) {
            why = LeftOut::Special;
            what = packer::describeType(info.st_mode);
        }
        if (!what.isEmpty()) {
            if (leftOut)
                leftOut(why, shown(path) + (S_ISDIR(info.st_mode) ? QStringLiteral("/") : QString()), what);
            continue;
        }

        // The library would leave out what it cannot read, and the page
        // could never ask for a name that is not UTF-8: neither is left out
        // without a word.
        if (!packer::isValidUtf8(name)) {
            message = packer::notUtf8Message(path);
            return false;
        }
        if (::access(path.constData(), S_ISDIR(info.st_mode) ? R_OK | X_OK : R_OK) != 0) {
            message = QStringLiteral("cannot read %1: %2").arg(shown(path), packer::systemReason(errno));
            return false;
        }
        kept.append({QString::fromUtf8(name), path, S_ISDIR(info.st_mode), packer::stampOf(info)});
    }

    // The archive finds names regardless of letter case, and answers the
    // first of two that differ only in case: the page could never load the
    // other one.
    QVector<int> order(kept.size());
    std::iota(order.begin(), order.end(), 0);
    const auto byFoldedName = [&](int a, int b) {
        return kept.at(a).name.compare(kept.at(b).name, Qt::CaseInsensitive) < 0;
    };
    std::stable_sort(order.begin(), order.end(), byFoldedName);
    for (int i = 1; i < order.size(); ++i) {
        const Kept& first = kept.at(order.at(i - 1));
        const Kept& second = kept.at(order.at(i));
        if (first.name.compare(second.name, Qt::CaseInsensitive) != 0)
            continue;
        const auto named = [](const Kept& item) {
            return shown(item.path) + (item.isFolder ? QStringLiteral("/") : QString());
        };
        message = QStringLiteral("%1 and %2 differ only in letter case: a KelPak archive finds names regardless "
                                 "of case, so the page could only ever load one of them. Rename one.")
                      .arg(named(first), named(second));
        return false;
    }

    for (const Kept& item : qAsConst(kept)) {
        const QString entryPath = prefix + item.name;
        if (item.isFolder) {
            if (!surveyFolder(item.path, entryPath + QLatin1Char('/')))
                return false;
        } else {
            files.insert(entryPath, {item.path, item.stamp});
            ++filesTotal;
            bytesTotal += item.stamp.size;
        }
    }
    return true;
}

// The path the library opens the staging file by. The library opens its
// files by name; /proc/self/fd/<descriptor> leads to the descriptor's own
// file whatever has become of its name since, so the archive is written to
// and read back from the very file that is moved into place. The staging
// file's own name serves only where there is no such path.
QString KelPakPacker::libraryPath(int descriptor, const QString& partial) const
{
    const QString own = QStringLiteral("/proc/self/fd/%1").arg(descriptor);
    struct stat viaProc;
    struct stat opened;
    if (::stat(QFile::encodeName(own).constData(), &viaProc) == 0 && ::fstat(descriptor, &opened) == 0
        && viaProc.st_dev == opened.st_dev && viaProc.st_ino == opened.st_ino)
        return own;
    return partial;
}

bool KelPakPacker::write(int descriptor, const QString& partial)
{
    const QString path = libraryPath(descriptor, partial);
    // The library's own messages name the path it was given.
    const auto named = [&](QString text) {
        return text.replace(path, QDir::toNativeSeparators(partial));
    };

    kelpak::Archive archive;
    qint64 compressedSourceSize = 0;
    // The bytes read from each file stored compressed, by its offset in the
    // archive (an entry names only what it stores).
    QHash<qint64, qint64> compressedSources;
    QObject::connect(&archive, &kelpak::Archive::entryCompressed,
                     [&](const kelpak::Entry&, qlonglong size, qlonglong) { compressedSourceSize = size; });
    QObject::connect(&archive, &kelpak::Archive::entryOpened, [&](const kelpak::Entry& entry) {
        ++filesDone;
        const bool compressed = entry.options().testFlag(kelpak::Entry::Compressed);
        if (compressed)
            compressedSources.insert(entry.offset(), compressedSourceSize);
        bytesDone += compressed ? compressedSourceSize : entry.size();
        reportProgress();
    });

    // The library reports a target that takes no more bytes without the
    // system's reason; errno still holds it (e.g. "No space left on device").
    errno = 0;
    try {
        if (!archive.save(QDir(wrapper), path)) {
            message = QStringLiteral("cannot create %1: %2")
                          .arg(QDir::toNativeSeparators(partial), packer::systemReason(errno ? errno : EIO));
            return false;
        }
    } catch (const std::exception& e) {
        const int reason = errno;
        // A file that grew, shrank or was rewritten while the library read
        // it, or is no longer a file, fails its copy: the file is named, not
        // the copy.
        message = changedFileNow();
        if (!message.isEmpty())
            return false;
        message = QStringLiteral("cannot pack %1 into %2: %3")
                      .arg(QDir::toNativeSeparators(wrapper), QDir::toNativeSeparators(partial),
                           named(QString::fromUtf8(e.what())));
        if (reason != 0 && message.endsWith(QLatin1String("Target device cannot be written")))
            message += QStringLiteral(" (%1)").arg(packer::systemReason(reason));
        return false;
    }
    writtenRoot = archive.root();
    message = changedFile(compressedSources);
    // A file rewritten in place keeps its size: its times tell.
    if (message.isEmpty())
        message = changedFileNow();
    return message.isEmpty();
}

// Why a file the library stored was not the file the survey saw: the bytes
// read from it differ from its size then. Empty when every one matches.
QString KelPakPacker::changedFile(const QHash<qint64, qint64>& compressedSources) const
{
    QString found;
    std::function<bool(const kelpak::Entry&, const QString&)> walk = [&](const kelpak::Entry& entry,
                                                                          const QString& path) {
        if (entry.isDir()) {
            const QVector<kelpak::Entry> children = entry.children();
            return std::all_of(children.cbegin(), children.cend(), [&](const kelpak::Entry& child) {
                return walk(child, path + QLatin1Char('/') + child.name());
            });
        }
        const auto expected = files.constFind(path);
        if (expected == files.cend())
            return true; // the read-back names what the survey did not see
        const qint64 read = entry.options().testFlag(kelpak::Entry::Compressed)
                                ? compressedSources.value(entry.offset(), -1)
                                : entry.size();
        if (read < 0 || read == expected->stamp.size)
            return true;
        found = QStringLiteral("%1 changed while it was being packed: %2 bytes read, %3 expected")
                    .arg(shown(expected->path))
                    .arg(read)
                    .arg(expected->stamp.size);
        return false;
    };
    walk(writtenRoot, writtenRoot.name());
    return found;
}

// The first file, in path order, that is no longer what the survey saw:
// after the library gave up on a file, and once it stored them all. Empty
// when every one is as it was.
QString KelPakPacker::changedFileNow() const
{
    QStringList paths = files.keys();
    std::sort(paths.begin(), paths.end());
    for (const QString& path : qAsConst(paths)) {
        const Source source = files.value(path);
        struct stat info;
        const QString change = ::lstat(source.path.constData(), &info) != 0
                                   ? packer::systemReason(errno)
                                   : packer::stampChange(source.stamp, info);
        if (!change.isEmpty())
            return QStringLiteral("%1 changed while it was being packed: %2").arg(shown(source.path), change);
    }
    return QString();
}

// Opens the finished archive as the shell would and checks it against what
// was written and against the survey.
bool KelPakPacker::readBack(int descriptor, const QString& partial)
{
    const QString path = libraryPath(descriptor, partial);
    const auto failed = [&](const QString& why) {
        return QStringLiteral("the archive written to %1 does not read back: %2")
            .arg(QDir::toNativeSeparators(partial), why);
    };
    QHash<QString, Source> expected = files;
    try {
        std::unique_ptr<kelpak::Archive> loaded(kelpak::Archive::makeAndLoad(path));
        if (!loaded) {
            message = failed(QStringLiteral("it cannot be opened"));
            return false;
        }
        if (!compare(*loaded, writtenRoot, loaded->root(), loaded->root().name(), expected)) {
            message = failed(message);
            return false;
        }
    } catch (const std::exception& e) {
        message = failed(QString::fromUtf8(e.what()).replace(path, QDir::toNativeSeparators(partial)));
        return false;
    }
    if (!expected.isEmpty()) {
        QStringList missing = expected.keys();
        std::sort(missing.begin(), missing.end());
        message = failed(QStringLiteral("%1 is not in it").arg(missing.first()));
        return false;
    }
    return true;
}

// Compares the entry `read` from the loaded archive with the entry
// `written`, at `path`, with their children; every file found is taken out
// of `expected`.
bool KelPakPacker::compare(const kelpak::Archive& loaded, const kelpak::Entry& written,
                           const kelpak::Entry& read, const QString& path, QHash<QString, Source>& expected)
{
    if (read.name() != written.name() || read.isDir() != written.isDir()) {
        message = QStringLiteral("%1 holds %2 where %3 was written").arg(path, read.name(), written.name());
        return false;
    }
    if (read.isDir()) {
        const QVector<kelpak::Entry> writtenChildren = written.children();
        const QVector<kelpak::Entry> readChildren = read.children();
        if (readChildren.size() != writtenChildren.size()) {
            message = QStringLiteral("the folder %1 holds %2 entries instead of %3")
                          .arg(path).arg(readChildren.size()).arg(writtenChildren.size());
            return false;
        }
        for (int i = 0; i < readChildren.size(); ++i) {
            if (!compare(loaded, writtenChildren.at(i), readChildren.at(i),
                         path + QLatin1Char('/') + readChildren.at(i).name(), expected))
                return false;
        }
        return true;
    }

    if (read.offset() != written.offset() || read.size() != written.size() || read.options() != written.options()
        || read.hash() != written.hash()) {
        message = QStringLiteral("%1 is listed with another place, size or digest than it was written with").arg(path);
        return false;
    }
    const auto found = expected.find(path);
    if (found == expected.end()) {
        message = QStringLiteral("it holds %1, which is not a file of the package").arg(path);
        return false;
    }
    const qint64 sourceSize = found->stamp.size;
    expected.erase(found);
    if (!read.options().testFlag(kelpak::Entry::Compressed) && read.size() != sourceSize) {
        message = QStringLiteral("%1 holds %2 bytes instead of %3").arg(path).arg(read.size()).arg(sourceSize);
        return false;
    }

    // Every member is read to its end, as the shell would read it, and
    // must give the digest it was written with.
    std::unique_ptr<QIODevice> device(loaded.makeReadOnlyDevice(read));
    if (!device) {
        message = QStringLiteral("%1 cannot be opened").arg(path);
        return false;
    }
    QCryptographicHash md5(QCryptographicHash::Md5);
    QByteArray buffer(int(ChunkSize), Qt::Uninitialized);
    qint64 total = 0;
    for (;;) {
        const qint64 got = device->read(buffer.data(), ChunkSize);
        if (got < 0) {
            message = QStringLiteral("%1 breaks off after %2 bytes: %3").arg(path).arg(total).arg(device->errorString());
            return false;
        }
        if (got == 0)
            break;
        md5.addData(buffer.constData(), int(got));
        total += got;
        if (total > sourceSize)
            break;
    }
    if (total != sourceSize) {
        message = QStringLiteral("%1 gives %2 bytes instead of %3").arg(path).arg(total).arg(sourceSize);
        return false;
    }
    if (md5.result() != read.hash()) {
        message = QStringLiteral("%1 gives other bytes than the file holds").arg(path);
        return false;
    }
    return true;
}
