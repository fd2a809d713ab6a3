// The two packers, package-builder (zip, plain or encrypted) and kelpak-pack
// (KelPak), run as a package author runs them: the same package folder in,
// an archive the shell serves its start page from out; bad input refused
// before any work; nothing left out without a word; a failed pack leaving
// the old output as it was; files above 2 GiB packed whole with flat memory.

#include "ToolRun.h"
#include "tests/support/FifoReleaser.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"
#include "tools/kelpak-pack/KelPakPacker.h"
#include "tools/package-builder/FolderZipper.h"

#include "kelpak/Archive.h"
#include "kelpak/Entry.h"
#include "zipio/ZipPassword.h"

#include <quazip/quazip.h>
#include <quazip/quazipfile.h>
#include <quazip/quazipfileinfo.h>

#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QMap>
#include <QPair>
#include <QProcess>
#include <QRandomGenerator>
#include <QRegularExpression>
#include <QStandardPaths>
#include <QTemporaryDir>
#include <QTest>

#include <zlib.h>

#include <atomic>
#include <csignal>
#include <cstring>
#include <memory>
#include <thread>
#include <tuple>

#include <fcntl.h>
#include <pwd.h>
#include <sys/mount.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

enum class Kind { Zip, EncryptedZip, KelPak };

// What a source file undergoes once the tree was looked at.
enum class Change {
    Fifo,                // swapped for a FIFO before it is read
    RewrittenBeforeRead, // rewritten in place, same size, before it is read
    RewrittenWhileRead,  // the same while it is read
};

struct Tool
{
    QString name;
    QString program;
    QStringList flags; // given before the folder and the output
    Kind kind = Kind::Zip; // what it writes
};

QList<Tool> tools()
{
    return {
        {QStringLiteral("package-builder"), QStringLiteral(PACKAGE_BUILDER_PATH), {}, Kind::Zip},
        {QStringLiteral("package-builder --encrypt"), QStringLiteral(PACKAGE_BUILDER_PATH),
         {QStringLiteral("--encrypt")}, Kind::EncryptedZip},
        {QStringLiteral("kelpak-pack"), QStringLiteral(KELPAK_PACK_PATH), {}, Kind::KelPak},
    };
}

QByteArray randomBytes(int size, quint32 seed)
{
    QByteArray bytes(size, Qt::Uninitialized);
    QRandomGenerator generator(seed);
    generator.fillRange(reinterpret_cast<quint32*>(bytes.data()), size / 4);
    return bytes;
}

QByteArray lessonText(int size)
{
    QByteArray text;
    for (int i = 0; text.size() < size; ++i)
        text += "function step" + QByteArray::number(i) + "() { return lesson.page(" + QByteArray::number(i % 17) + "); }\n";
    return text.left(size);
}

// Every file entry of an archive with its bytes, by its path in the archive.
// A member that cannot be read whole is a failure (empty map, `error` set).
QMap<QString, QByteArray> readArchive(Kind kind, const QString& path, QString* error)
{
    QMap<QString, QByteArray> entries;
    if (kind == Kind::KelPak) {
        std::unique_ptr<kelpak::Archive> archive;
        try {
            archive.reset(kelpak::Archive::makeAndLoad(path));
        } catch (const std::exception& e) {
            *error = QString::fromUtf8(e.what());
            return {};
        }
        if (!archive) {
            *error = QStringLiteral("cannot open ") + path;
            return {};
        }
        std::function<void(const kelpak::Entry&, const QString&)> walk = [&](const kelpak::Entry& entry,
                                                                              const QString& prefix) {
            const QString name = prefix + entry.name();
            if (entry.isDir()) {
                for (const kelpak::Entry& child : entry.children())
                    walk(child, name + QLatin1Char('/'));
                return;
            }
            std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(entry));
            QByteArray content = device ? device->readAll() : QByteArray("<unreadable>");
            content.squeeze();
            entries.insert(name, content);
        };
        walk(archive->root(), QString());
        return entries;
    }
    QuaZip zip(path);
    if (!zip.open(QuaZip::mdUnzip)) {
        *error = QStringLiteral("cannot open %1 (zip error %2)").arg(path).arg(zip.getZipError());
        return {};
    }
    const QByteArray password = kind == Kind::EncryptedZip ? ZipPassword::generate() : QByteArray();
    for (bool more = zip.goToFirstFile(); more; more = zip.goToNextFile()) {
        QuaZipFile file(&zip);
        if (!file.open(QIODevice::ReadOnly, password.isEmpty() ? nullptr : password.constData())) {
            *error = QStringLiteral("cannot open entry %1").arg(zip.getCurrentFileName());
            return {};
        }
        // readAll() of a sequential device keeps a buffer of 16 KiB or more:
        // an archive of 65,535 tiny entries would take a gigabyte.
        QByteArray content = file.readAll();
        content.squeeze();
        file.close();
        if (file.getZipError() != UNZ_OK) {
            *error = QStringLiteral("entry %1 reads back damaged (zip error %2)")
                         .arg(zip.getCurrentFileName()).arg(file.getZipError());
            return {};
        }
        entries.insert(zip.getCurrentFileName(), content);
    }
    return entries;
}

QStringList filesBelow(const QString& folder)
{
    QStringList files;
    QDirIterator it(folder, QDir::Files | QDir::Hidden | QDir::NoDotAndDotDot, QDirIterator::Subdirectories);
    while (it.hasNext())
        files << it.next();
    files.sort();
    return files;
}

// The staging files a packer left beside `output` (".<name>.XXXXXX"), and a
// "<name>.part" of the kind packers used to write.
QStringList stagingLeftovers(const QString& output)
{
    const QFileInfo info(output);
    const QRegularExpression staging(
        QStringLiteral("^\\.%1\\.[A-Za-z0-9]{6}$").arg(QRegularExpression::escape(info.fileName())));
    QStringList found;
    const QStringList names = QDir(info.absolutePath())
                                  .entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot);
    for (const QString& name : names) {
        if (staging.match(name).hasMatch() || name == info.fileName() + QStringLiteral(".part"))
            found << name;
    }
    return found;
}

// Every entry below `folder` as the file system holds it: name, type and
// mode, inode, owner, size, where a link leads and what a file holds. Two
// equal states: nothing was replaced, written, made or removed.
QStringList folderState(const QString& folder)
{
    QStringList state;
    const QStringList names = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System
                                                     | QDir::NoDotAndDotDot, QDir::Name);
    for (const QString& name : names) {
        const QString path = folder + QLatin1Char('/') + name;
        struct stat info;
        if (::lstat(QFile::encodeName(path).constData(), &info) != 0) {
            state << name + QStringLiteral(" gone");
            continue;
        }
        QString line = QStringLiteral("%1 mode %2 inode %3 owner %4 size %5")
                           .arg(name)
                           .arg(info.st_mode, 0, 8)
                           .arg(info.st_ino)
                           .arg(info.st_uid)
                           .arg(qint64(info.st_size));
        if (S_ISLNK(info.st_mode))
            line += QStringLiteral(" -> ") + QFile::symLinkTarget(path);
        else if (S_ISREG(info.st_mode))
            line += QStringLiteral(" holding ") + QString::fromLatin1(readFile(path).toHex().left(64));
        state << line;
        if (S_ISDIR(info.st_mode)) {
            for (const QString& inner : folderState(path))
                state << name + QLatin1Char('/') + inner;
        }
    }
    return state;
}

// Runs a system command without its chatter; its exit code, -1 when it
// did not run.
int runQuietly(const QString& program, const QStringList& arguments)
{
    QProcess process;
    process.setStandardOutputFile(QProcess::nullDevice());
    process.setStandardErrorFile(QProcess::nullDevice());
    process.start(program, arguments);
    if (!process.waitForFinished(60000) || process.exitStatus() != QProcess::NormalExit)
        return -1;
    return process.exitCode();
}

QString describe(const ToolRun& run)
{
    return QStringLiteral("exit %1 (signal %2)\nstdout: %3\nstderr: %4")
        .arg(run.exitCode)
        .arg(run.signal)
        .arg(QString::fromLocal8Bit(run.out), QString::fromLocal8Bit(run.err));
}

QString kindName(Kind kind)
{
    switch (kind) {
    case Kind::Zip:
        return QStringLiteral("zip");
    case Kind::EncryptedZip:
        return QStringLiteral("encrypted zip");
    case Kind::KelPak:
        return QStringLiteral("KelPak");
    }
    return QString();
}

std::unique_ptr<packer::Packer> makePacker(Kind kind)
{
    if (kind == Kind::KelPak)
        return std::unique_ptr<packer::Packer>(new KelPakPacker);
    return std::unique_ptr<packer::Packer>(
        new FolderZipper(kind == Kind::EncryptedZip ? ZipPassword::generate() : QByteArray()));
}

// A package of a start page and one more file, the one a test changes
// while it is packed, with an old output beside it.
struct ChangingPackage
{
    QTemporaryDir dir;
    QString package = dir.filePath(QStringLiteral("package"));
    QString output = dir.filePath(QStringLiteral("data.bin"));
    QByteArray oldOutput = "the previous data.bin\n";
    QString file;

    bool make(const QString& name, const QByteArray& content)
    {
        file = package + QStringLiteral("/wrapper/wrapper/") + name;
        return dir.isValid() && writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>changing</title>")
               && writeFile(file, content) && writeFile(output, oldOutput);
    }
};

enum class Case {
    Normal,
    MissingLayout,
    WrapperFolderGiven,
    PageFolderGiven,
    StartPageInOtherCase,
    PageFolderGivenStartPageInOtherCase,
    FolderAbovePackageGiven,
    StartPageIsLink,
    InputIsFile,
    MissingInput,
    OutputInsideInput,
    OutputBesideInputNamedLikeIt,
    OutputIsFolder,
    OutputFolderNotWritable,
    TargetRefusesWrites,
    UnreadableFolder,
    UnreadableFile,
    HiddenFilesAndLinks,
    LinkLoop,
    DanglingLink,
    LinkToDevice,
    Fifo,
    LongOutputName,
    NameNotUtf8,
    FilesDifferingInCase,
    FileTwinsApartInByteOrder,
    FoldersDifferingInCase,
    FileAndFolderDifferingInCase,
    ExactlyFullDirectory,
};

} // namespace

Q_DECLARE_METATYPE(Tool)
Q_DECLARE_METATYPE(Case)
Q_DECLARE_METATYPE(Kind)
Q_DECLARE_METATYPE(Change)

namespace {

// One row for each tool, named after it, in a column "tool".
void addToolRows()
{
    QTest::addColumn<Tool>("tool");
    for (const Tool& tool : tools())
        QTest::newRow(qPrintable(tool.name)) << tool;
}

} // namespace

class TestPackers : public QObject
{
    Q_OBJECT
private slots:
    void initTestCase();
    void cleanupTestCase();
    void packs_data();
    void packs();
    void largeFile_data();
    void largeFile();
    void stoppedBySignal_data();
    void stoppedBySignal();
    void commandLine_data();
    void commandLine();
    void fileChangedBetweenReadings();
    void fileGrowsWhilePacked_data();
    void fileGrowsWhilePacked();
    void brokenArchiveIsNotMoved_data();
    void brokenArchiveIsNotMoved();
    void kelpakFileChangesWhilePacked_data();
    void kelpakFileChangesWhilePacked();
    void sourceChangesAfterTheSurvey_data();
    void sourceChangesAfterTheSurvey();
    void fifoSwappedInWhileTheToolRuns_data();
    void fifoSwappedInWhileTheToolRuns();
    void outputModes_data();
    void outputModes();
    void outputRefused_data();
    void outputRefused();
    void plantedLinksAreNotFollowed_data();
    void plantedLinksAreNotFollowed();
    void readOnlyFileSystem_data();
    void readOnlyFileSystem();

private:
    // A throwaway user whose files the packers must not replace; empty when
    // the test does not run as root.
    QString otherUser;
    uid_t otherUid = 0;
};

void TestPackers::initTestCase()
{
    if (::geteuid() != 0)
        return;
    const QString name = QStringLiteral("kelpk%1").arg(::getpid());
    if (runQuietly(QStringLiteral("useradd"), {QStringLiteral("-m"), QStringLiteral("-s"),
                                               QStringLiteral("/usr/sbin/nologin"), name}) != 0)
        return;
    otherUser = name;
    const struct passwd* entry = ::getpwnam(QFile::encodeName(name).constData());
    QVERIFY(entry);
    otherUid = entry->pw_uid;
}

void TestPackers::cleanupTestCase()
{
    if (!otherUser.isEmpty())
        QCOMPARE(runQuietly(QStringLiteral("userdel"), {QStringLiteral("-r"), otherUser}), 0);
}

void TestPackers::packs_data()
{
    QTest::addColumn<Tool>("tool");
    QTest::addColumn<Case>("situation");
    QTest::addColumn<int>("exitCode");
    // Parts of what is said on stderr; %IN% and %OUT% stand for the paths
    // given, %PACKAGE% for the package folder.
    QTest::addColumn<QStringList>("message");

    // kelpakExitCode and kelpakMessage, when given, are what kelpak-pack
    // does instead: it packs past what a KelPak archive leaves out, naming it,
    // and matches names regardless of letter case. Exit status 2 is input
    // that cannot be packed as it is, 1 a failure while writing.
    struct Row
    {
        const char* name;
        Case situation;
        int exitCode;
        QStringList message;
        int kelpakExitCode = -1;
        QStringList kelpakMessage = {};
    };
    const QList<Row> rows = {
        {"normal package", Case::Normal, 0, {}},
        {"missing layout", Case::MissingLayout, 2,
         {"%IN% is not a package folder", "%IN%/wrapper/wrapper/index.html is missing",
          "The page's files belong in %IN%/wrapper/wrapper", "<package folder>/\n      wrapper/\n        wrapper/\n          index.html"}},
        {"wrapper folder given", Case::WrapperFolderGiven, 2,
         {"%IN% is not a package folder", "give %PACKAGE% instead"}},
        {"page's own folder given", Case::PageFolderGiven, 2,
         {"%IN% is not a package folder", "give the package folder two levels up, %PACKAGE%, instead"}},
        // A KelPak archive finds the start page whatever its letter case.
        {"start page in another letter case", Case::StartPageInOtherCase, 2,
         {"%IN%/wrapper/wrapper/index.html is missing",
          "%IN%/wrapper/wrapper/Index.html is there, but its name differs in letter case"}, 0,
         {"the start page is %IN%/wrapper/wrapper/Index.html",
          "a zip archive of this folder would not start"}},
        {"page's own folder given, start page in another letter case", Case::PageFolderGivenStartPageInOtherCase, 2,
         {"give the package folder two levels up, %PACKAGE%, instead",
          "The start page's name is index.html exactly, in lower case: rename %IN%/Index.html."}, 2,
         {"give the package folder two levels up, %PACKAGE%, instead"}},
        {"folder above the package folder given", Case::FolderAbovePackageGiven, 2,
         {"%IN% is not a package folder", "This folder holds the package folder %PACKAGE%: give that instead."}},
        // package-builder packs what the link leads to; kelpak-pack leaves
        // the link out, and with it the start page.
        {"start page is a symbolic link", Case::StartPageIsLink, 0, {}, 2,
         {"left out %IN%/wrapper/wrapper/index.html: a symbolic link to start.html\n",
          "the archive would not hold the start page wrapper/wrapper/index.html"}},
        {"input is a file", Case::InputIsFile, 2, {"%IN% is not a folder"}},
        {"missing input", Case::MissingInput, 2, {"cannot read %IN%: No such file or directory"}},
        {"output inside the input", Case::OutputInsideInput, 2,
         {"%OUT% lies inside the package folder %IN%"}},
        // "my package.zip" beside "my package": not inside it.
        {"output beside the input, its name starting with the input's", Case::OutputBesideInputNamedLikeIt, 0, {}},
        {"output is a folder", Case::OutputIsFolder, 2, {"%OUT% is a folder"}},
        {"output folder not writable", Case::OutputFolderNotWritable, 1, {"cannot write %OUT%", "Permission denied"}},
        // The file being written, beside the output, is named.
        {"target refuses writes", Case::TargetRefusesWrites, 1, {"/.data.bin.", "File too large"}},
        {"unreadable folder", Case::UnreadableFolder, 2, {"cannot read %IN%/wrapper/wrapper/media: Permission denied"}},
        {"unreadable file", Case::UnreadableFile, 2, {"cannot read %IN%/wrapper/wrapper/js/app.js: Permission denied"}},
        {"hidden files and links", Case::HiddenFilesAndLinks, 0, {}, 0,
         {"left out %IN%/wrapper/.cache/: a hidden folder\n",
          "left out %IN%/wrapper/wrapper/.settings.json: a hidden file\n",
          "left out %IN%/wrapper/wrapper/sounds: a symbolic link to ../../../shared media\n",
          "left out %IN%/wrapper/wrapper/notes.txt: a symbolic link to ../../../shared notes.txt\n",
          "left out %IN%/readme.txt: only wrapper/ goes into the archive\n",
          "the page cannot load what is left out inside wrapper/"}},
        {"link loop", Case::LinkLoop, 2,
         {"%IN%/wrapper/wrapper/js/again is a symbolic link to .., a folder that holds the link"}, 0,
         {"left out %IN%/wrapper/wrapper/js/again: a symbolic link to ..\n"}},
        {"dangling link", Case::DanglingLink, 2,
         {"%IN%/wrapper/wrapper/gone.js is a symbolic link to missing.js, which does not exist"}, 0,
         {"left out %IN%/wrapper/wrapper/gone.js: a symbolic link to missing.js\n"}},
        {"link to a device", Case::LinkToDevice, 2,
         {"%IN%/wrapper/wrapper/noise.bin is a symbolic link to /dev/zero, a character device"}, 0,
         {"left out %IN%/wrapper/wrapper/noise.bin: a symbolic link to /dev/zero\n"}},
        {"FIFO in the package", Case::Fifo, 2, {"%IN%/wrapper/wrapper/pipe is a FIFO (named pipe)"}, 0,
         {"left out %IN%/wrapper/wrapper/pipe: a FIFO (named pipe)\n"}},
        // As long as a file name may be: the staging file beside it must fit
        // the same limit.
        {"output named with 250 bytes", Case::LongOutputName, 0, {}},
        {"name not UTF-8", Case::NameNotUtf8, 2,
         {"the name of %IN%/wrapper/wrapper/caf\\xE9.txt is not valid UTF-8", "Rename it."}},
        // Zip names match exactly: both go in. A KelPak archive would answer
        // one of them for both names.
        {"files differing in letter case", Case::FilesDifferingInCase, 0, {}, 2,
         {"%IN%/wrapper/wrapper/js/App.js and %IN%/wrapper/wrapper/js/app.js differ only in letter case"}},
        // A name between them in byte order ("Lib.js"): only a sort that
        // ignores case puts the two side by side.
        {"files differing in letter case, apart in byte order", Case::FileTwinsApartInByteOrder, 0, {}, 2,
         {"%IN%/wrapper/wrapper/js/App.js and %IN%/wrapper/wrapper/js/app.js differ only in letter case"}},
        {"folders differing in letter case", Case::FoldersDifferingInCase, 0, {}, 2,
         {"%IN%/wrapper/wrapper/Media/ and %IN%/wrapper/wrapper/media/ differ only in letter case"}},
        {"file and folder differing in letter case", Case::FileAndFolderDifferingInCase, 0, {}, 2,
         {"%IN%/wrapper/wrapper/JS and %IN%/wrapper/wrapper/js/ differ only in letter case"}},
        {"exactly 65,535 files", Case::ExactlyFullDirectory, 0, {}},
    };
    for (const Tool& tool : tools()) {
        for (const Row& row : rows) {
            // The 16-bit entry count is the zip directory's, written and read
            // back alike with or without encryption, and a KelPak archive has
            // none: one run of the zip writer covers it (each run packs and
            // reads back 65,535 files).
            if (row.situation == Case::ExactlyFullDirectory && tool.kind != Kind::Zip)
                continue;
            const bool own = tool.kind == Kind::KelPak && row.kelpakExitCode >= 0;
            QTest::newRow(qPrintable(tool.name + QStringLiteral(": ") + QLatin1String(row.name)))
                << tool << row.situation << (own ? row.kelpakExitCode : row.exitCode)
                << (own ? row.kelpakMessage : row.message);
        }
    }
}

void TestPackers::packs()
{
    QFETCH(Tool, tool);
    QFETCH(Case, situation);
    QFETCH(int, exitCode);
    QFETCH(QStringList, message);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("my package"));
    const QMap<QString, QByteArray> content = {
        {QStringLiteral("wrapper/wrapper/index.html"), "<!DOCTYPE html><title>Lesson</title><script src=\"js/app.js\"></script>"},
        {QStringLiteral("wrapper/wrapper/js/app.js"), lessonText(40000)},
        {QStringLiteral("wrapper/wrapper/media/clip.mp3"), randomBytes(situation == Case::TargetRefusesWrites ? 1024 * 1024 : 30000, 7)},
        {QStringLiteral("wrapper/wrapper/empty.txt"), QByteArray()},
        {QStringLiteral("wrapper/wrapper/na\u00efve name #1.txt"), "caf\xc3\xa9\n"},
    };
    for (auto it = content.cbegin(); it != content.cend(); ++it)
        QVERIFY(writeFile(QDir(package).filePath(it.key()), it.value()));

    QString input = package;
    QString output = dir.filePath(QStringLiteral("data.bin"));
    const QByteArray oldOutput = "the previous data.bin\n" + randomBytes(5000, 3);
    QVERIFY(writeFile(output, oldOutput));
    qint64 sizeLimit = 0;
    // A path the packer may not read (or, for a folder, write), and the
    // permissions it has while the packer runs.
    QString unreadable;
    QFile::Permissions lockedTo = QFile::WriteOwner;
    // Paths the archive holds under another name than in `content`.
    QMap<QString, QString> renamed;
    // What a packed archive holds besides `content`: with every packer, and
    // only with package-builder (which packs hidden files and follows links).
    QMap<QString, QByteArray> added;
    QMap<QString, QByteArray> followed;
    // A file the temporary folder cannot remove by itself (its name does not
    // decode), removed before it.
    struct RemoveLater
    {
        QByteArray path;
        ~RemoveLater()
        {
            if (!path.isEmpty())
                ::unlink(path.constData());
        }
    } removeLater;
    const auto link = [&](const QString& target, const QString& path) {
        return QFile::link(target, QDir(package).filePath(path));
    };
    // A file every packer packs, besides `content`.
    const auto addFile = [&](const QString& path, const QByteArray& bytes) {
        added.insert(path, bytes);
        return writeFile(QDir(package).filePath(path), bytes);
    };
    switch (situation) {
    case Case::Normal:
        break;
    case Case::MissingLayout:
        input = dir.filePath(QStringLiteral("loose"));
        QVERIFY(writeFile(input + QStringLiteral("/index.html"), "<title>loose</title>"));
        break;
    case Case::WrapperFolderGiven:
        input = package + QStringLiteral("/wrapper/");
        break;
    case Case::PageFolderGiven:
        input = package + QStringLiteral("/wrapper/wrapper");
        break;
    case Case::StartPageInOtherCase:
        QVERIFY(QFile::rename(package + QStringLiteral("/wrapper/wrapper/index.html"),
                              package + QStringLiteral("/wrapper/wrapper/Index.html")));
        renamed.insert(QStringLiteral("wrapper/wrapper/index.html"), QStringLiteral("wrapper/wrapper/Index.html"));
        break;
    case Case::PageFolderGivenStartPageInOtherCase:
        input = package + QStringLiteral("/wrapper/wrapper");
        QVERIFY(QFile::rename(input + QStringLiteral("/index.html"), input + QStringLiteral("/Index.html")));
        break;
    case Case::FolderAbovePackageGiven:
        // It holds the package folder, the old output and another folder.
        input = dir.path();
        QVERIFY(QDir(dir.path()).mkdir(QStringLiteral("notes")));
        break;
    case Case::StartPageIsLink:
        QVERIFY(QFile::rename(package + QStringLiteral("/wrapper/wrapper/index.html"),
                              package + QStringLiteral("/wrapper/wrapper/start.html")));
        QVERIFY(link(QStringLiteral("start.html"), QStringLiteral("wrapper/wrapper/index.html")));
        added.insert(QStringLiteral("wrapper/wrapper/start.html"), content.value(QStringLiteral("wrapper/wrapper/index.html")));
        break;
    case Case::InputIsFile:
        input = package + QStringLiteral("/wrapper/wrapper/index.html");
        break;
    case Case::MissingInput:
        input = dir.filePath(QStringLiteral("no such package"));
        break;
    case Case::OutputInsideInput:
        QVERIFY(QFile::remove(output));
        output = package + QStringLiteral("/wrapper/data.bin");
        break;
    case Case::OutputBesideInputNamedLikeIt:
        QVERIFY(QFile::remove(output));
        output = package + QStringLiteral(".zip");
        QVERIFY(writeFile(output, oldOutput));
        break;
    case Case::OutputIsFolder:
        QVERIFY(QFile::remove(output));
        QVERIFY(QDir(output).mkpath(QStringLiteral(".")));
        break;
    case Case::OutputFolderNotWritable:
        // The old output is there; the folder takes no new file.
        QVERIFY(QFile::remove(output));
        unreadable = dir.filePath(QStringLiteral("locked"));
        lockedTo = QFile::ReadOwner | QFile::ExeOwner;
        output = unreadable + QStringLiteral("/data.bin");
        QVERIFY(writeFile(output, oldOutput));
        break;
    case Case::TargetRefusesWrites:
        // The archive outgrows what the packer may write (the package holds
        // 1 MiB of noise stored raw).
        sizeLimit = 256 * 1024;
        break;
    case Case::UnreadableFolder:
        // A folder the packer may not list: its files must not go missing
        // from the archive without a word.
        unreadable = package + QStringLiteral("/wrapper/wrapper/media");
        break;
    case Case::UnreadableFile:
        unreadable = package + QStringLiteral("/wrapper/wrapper/js/app.js");
        break;
    case Case::HiddenFilesAndLinks:
        // Links to a folder and to a file outside the package, both packed
        // as what they lead to under the link's path; hidden files.
        QVERIFY(writeFile(dir.filePath(QStringLiteral("shared media/intro.mp3")), randomBytes(2000, 5)));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("shared media/voice/a.ogg")), randomBytes(1000, 6)));
        QVERIFY(writeFile(dir.filePath(QStringLiteral("shared notes.txt")), "shared notes\n"));
        QVERIFY(link(QStringLiteral("../../../shared media"), QStringLiteral("wrapper/wrapper/sounds")));
        QVERIFY(link(QStringLiteral("../../../shared notes.txt"), QStringLiteral("wrapper/wrapper/notes.txt")));
        followed = {
            {QStringLiteral("wrapper/wrapper/sounds/intro.mp3"), randomBytes(2000, 5)},
            {QStringLiteral("wrapper/wrapper/sounds/voice/a.ogg"), randomBytes(1000, 6)},
            {QStringLiteral("wrapper/wrapper/notes.txt"), "shared notes\n"},
            {QStringLiteral("wrapper/wrapper/.settings.json"), "{}"},
            {QStringLiteral("wrapper/.cache/state"), "cached"},
            {QStringLiteral("readme.txt"), "about the package"},
        };
        for (const QString& name : {QStringLiteral("wrapper/wrapper/.settings.json"), QStringLiteral("wrapper/.cache/state"),
                                    QStringLiteral("readme.txt")})
            QVERIFY(writeFile(QDir(package).filePath(name), followed.value(name)));
        break;
    case Case::LinkLoop:
        QVERIFY(link(QStringLiteral(".."), QStringLiteral("wrapper/wrapper/js/again")));
        sizeLimit = 1024 * 1024;
        break;
    case Case::DanglingLink:
        QVERIFY(link(QStringLiteral("missing.js"), QStringLiteral("wrapper/wrapper/gone.js")));
        break;
    case Case::LinkToDevice:
        // Endless: a packer that reads it stops at the size limit, not at
        // the end of the disk.
        QVERIFY(link(QStringLiteral("/dev/zero"), QStringLiteral("wrapper/wrapper/noise.bin")));
        sizeLimit = 1024 * 1024;
        break;
    case Case::Fifo:
        QVERIFY(plants::makeNode(QStringLiteral("fifo"), package + QStringLiteral("/wrapper/wrapper/pipe")));
        break;
    case Case::LongOutputName:
        QVERIFY(QFile::remove(output));
        output = dir.filePath(QString(246, QLatin1Char('d')) + QStringLiteral(".bin"));
        QVERIFY(writeFile(output, oldOutput));
        break;
    case Case::NameNotUtf8: {
        // "café.txt" with the name in Latin-1.
        const QByteArray name = QFile::encodeName(package + QStringLiteral("/wrapper/wrapper/")) + "caf\xe9.txt";
        removeLater.path = name;
        const int fd = ::open(name.constData(), O_WRONLY | O_CREAT | O_EXCL, 0644);
        QVERIFY(fd >= 0);
        QCOMPARE(::write(fd, "x", 1), ssize_t(1));
        ::close(fd);
        break;
    }
    case Case::FilesDifferingInCase:
        QVERIFY(addFile(QStringLiteral("wrapper/wrapper/js/App.js"), "the other app.js"));
        break;
    case Case::FileTwinsApartInByteOrder:
        QVERIFY(addFile(QStringLiteral("wrapper/wrapper/js/App.js"), "the other app.js"));
        QVERIFY(addFile(QStringLiteral("wrapper/wrapper/js/Lib.js"), "a library"));
        break;
    case Case::FoldersDifferingInCase:
        QVERIFY(addFile(QStringLiteral("wrapper/wrapper/Media/clip.mp3"), "the other clip"));
        break;
    case Case::FileAndFolderDifferingInCase:
        QVERIFY(addFile(QStringLiteral("wrapper/wrapper/JS"), "a file beside js/"));
        break;
    case Case::ExactlyFullDirectory: {
        // The most entries a zip directory counts without zip64: 65,535
        // tiny files.
        const QString many = package + QStringLiteral("/wrapper/wrapper/many");
        QVERIFY(QDir().mkpath(many));
        for (int i = int(content.size()); i < 65535; ++i) {
            const QString name = QStringLiteral("wrapper/wrapper/many/%1.png").arg(i, 5, 10, QLatin1Char('0'));
            const QByteArray bytes = QByteArray::number(i % 10);
            QFile file(QDir(package).filePath(name));
            QVERIFY(file.open(QIODevice::WriteOnly) && file.write(bytes) == 1);
            added.insert(name, bytes);
        }
        break;
    }
    }
    const QStringList packageBefore = filesBelow(package);
    // What lies beside the output: a run leaves nothing else there, whatever
    // name its staging file had.
    const QString outputFolder = QFileInfo(output).absolutePath();
    const auto beside = [&]() {
        return QDir(outputFolder).entryList(QDir::AllEntries | QDir::Hidden | QDir::System | QDir::NoDotAndDotDot,
                                            QDir::Name);
    };
    const QStringList besideBefore = beside();

    const QFile::Permissions readable = unreadable.isEmpty() ? QFile::Permissions() : QFile::permissions(unreadable);
    QString program = tool.program;
    QStringList arguments = tool.flags + QStringList{input, output};
    if (!unreadable.isEmpty()) {
        // Root reads whatever the permissions say: the packer then runs
        // without the capabilities that allow it.
        if (::geteuid() == 0) {
            arguments = QStringList{"--inh-caps=-all", "--bounding-set=-all", program} + arguments;
            program = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
            if (program.isEmpty())
                QSKIP("as root this needs setpriv, to run the packer without root's capabilities");
        }
        QVERIFY(QFile::setPermissions(unreadable, lockedTo));
    }
    const ToolRun run = ToolRun::run(program, arguments, ToolRun::StderrToPipe, sizeLimit);
    if (!unreadable.isEmpty())
        QVERIFY(QFile::setPermissions(unreadable, readable));
    QVERIFY2(run.exitCode == exitCode, qPrintable(describe(run)));
    const QString err = QString::fromLocal8Bit(run.err);
    for (QString part : message) {
        part.replace(QLatin1String("%IN%"), input).replace(QLatin1String("%OUT%"), output)
            .replace(QLatin1String("%PACKAGE%"), package);
        QVERIFY2(err.contains(part), qPrintable(QStringLiteral("no \"%1\" in:\n%2").arg(part, describe(run))));
    }
    if (exitCode != 0)
        QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
    // Nothing is left behind beside the output, and the package folder is
    // as it was.
    QVERIFY2(stagingLeftovers(output).isEmpty(), qPrintable(stagingLeftovers(output).join(QLatin1Char(' '))));
    QVERIFY(!err.contains(QLatin1String(".part")));
    QCOMPARE(filesBelow(package), packageBefore);
    QCOMPARE(beside(), besideBefore);

    if (situation == Case::OutputIsFolder) {
        QVERIFY(QFileInfo(output).isDir());
        QVERIFY(QDir(output).isEmpty());
        return;
    }
    if (situation == Case::OutputInsideInput) {
        QVERIFY(!QFileInfo::exists(output));
        return;
    }
    if (exitCode != 0) {
        QCOMPARE(readFile(output), oldOutput);
        return;
    }

    // A clean run says nothing on stderr but what it left out (stderr is
    // no terminal: no progress line), ends with its one line on stdout, and
    // replaces the old output with an archive that holds the package under
    // the paths the shell asks for.
    if (message.isEmpty())
        QVERIFY2(run.err.isEmpty(), qPrintable(describe(run)));
    QMap<QString, QByteArray> expected = content;
    for (auto it = renamed.cbegin(); it != renamed.cend(); ++it)
        expected.insert(it.value(), expected.take(it.key()));
    expected.insert(added);
    if (tool.kind != Kind::KelPak)
        expected.insert(followed);
    qint64 bytes = 0;
    for (const QByteArray& bytesOfFile : qAsConst(expected))
        bytes += bytesOfFile.size();
    const QString summary = QStringLiteral("%1: packed %2 files, %3 bytes")
                                .arg(QFileInfo(tool.program).fileName()).arg(expected.size()).arg(bytes);
    QVERIFY2(QString::fromLocal8Bit(run.out).startsWith(summary)
                 && QString::fromLocal8Bit(run.out).endsWith(QStringLiteral(", into %1\n").arg(output))
                 && run.out.count('\n') == 1,
             qPrintable(QStringLiteral("no \"%1 ... into %2\" in:\n%3").arg(summary, output, describe(run))));

    QString error;
    const QMap<QString, QByteArray> packed = readArchive(tool.kind, output, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(packed.keys(), expected.keys());
    for (auto it = expected.cbegin(); it != expected.cend(); ++it)
        QVERIFY2(packed.value(it.key()) == it.value(), qPrintable(it.key()));
}

void TestPackers::largeFile_data()
{
    addToolRows();
}

// A 3 GiB file (sparse, with marks at a few places, one across the 2 GiB
// line) is packed whole: the entry reads back with its size, its marks and
// the file's CRC-32; the packer's peak memory stays flat; the progress line
// shows on a terminal.
void TestPackers::largeFile()
{
    QFETCH(Tool, tool);
    // About 75 s in all: CTest runs these rows as an entry of their own.
    if (qEnvironmentVariableIsSet("KELSHELL_SKIP_LARGE_FILES"))
        QSKIP("KELSHELL_SKIP_LARGE_FILES is set: the entry tst_packers_largefiles (label slow) packs the large files");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>big</title>"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/zz-after.txt"), "after the big one\n"));
    const QString bigPath = package + QStringLiteral("/wrapper/wrapper/big.bin");
    const qint64 bigSize = qint64(3) << 30;
    struct Mark { qint64 offset; QByteArray bytes; };
    const QList<Mark> marks = {
        {0, "start of the big file"},
        {(qint64(1) << 31) - 7, "across the 2 GiB line"},
        {3000000000LL, "beyond 2^31 and 2.9e9"},
        {bigSize - 12, "the end mark"},
    };
    {
        QFile big(bigPath);
        QVERIFY(big.open(QIODevice::WriteOnly));
        QVERIFY(big.resize(bigSize));
        for (const Mark& mark : marks) {
            QVERIFY(big.seek(mark.offset));
            QCOMPARE(big.write(mark.bytes), qint64(mark.bytes.size()));
        }
    }
    QCOMPARE(QFileInfo(bigPath).size(), bigSize);

    const QString output = dir.filePath(QStringLiteral("data.bin"));
    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output}, ToolRun::StderrToTerminal);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    qInfo("peak memory %.1f MB", run.peakRssBytes / 1e6);
    QVERIFY2(run.peakRssBytes > 0 && run.peakRssBytes < 64 * 1024 * 1024,
             qPrintable(QStringLiteral("peak memory %1 bytes").arg(run.peakRssBytes)));
    // The progress line: files and bytes done, the last one complete.
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(err.contains(QStringLiteral("3 of 3 files, 3.00 GiB of 3.00 GiB")), qPrintable(describe(run)));

    // The CRC-32 of the file itself.
    uLong expectedCrc = crc32(0, nullptr, 0);
    QByteArray chunk(1 << 20, Qt::Uninitialized);
    {
        QFile big(bigPath);
        QVERIFY(big.open(QIODevice::ReadOnly));
        qint64 got;
        while ((got = big.read(chunk.data(), chunk.size())) > 0)
            expectedCrc = crc32(expectedCrc, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(got));
    }

    // Streams the entry, checking the marks where they fall.
    const auto check = [&](QIODevice& entry) {
        qint64 position = 0;
        uLong crc = crc32(0, nullptr, 0);
        QStringList problems;
        qint64 got;
        while ((got = entry.read(chunk.data(), chunk.size())) > 0) {
            crc = crc32(crc, reinterpret_cast<const Bytef*>(chunk.constData()), uInt(got));
            for (const Mark& mark : marks) {
                const qint64 from = qMax(mark.offset, position);
                const qint64 to = qMin(mark.offset + mark.bytes.size(), position + got);
                for (qint64 at = from; at < to; ++at) {
                    if (chunk.at(int(at - position)) != mark.bytes.at(int(at - mark.offset))) {
                        problems << QStringLiteral("mark at %1 differs at %2").arg(mark.offset).arg(at);
                        break;
                    }
                }
            }
            position += got;
        }
        if (got < 0)
            problems << QStringLiteral("read failed at %1: %2").arg(position).arg(entry.errorString());
        if (position != bigSize)
            problems << QStringLiteral("%1 bytes read back, %2 expected").arg(position).arg(bigSize);
        if (crc != expectedCrc)
            problems << QStringLiteral("CRC-32 %1, expected %2").arg(crc, 0, 16).arg(expectedCrc, 0, 16);
        return problems.join(QLatin1Char('\n'));
    };

    const QString bigName = QStringLiteral("wrapper/wrapper/big.bin");
    if (tool.kind == Kind::KelPak) {
        std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(output));
        QVERIFY(archive);
        const kelpak::Entry entry = archive->find(bigName);
        QVERIFY(entry.isFile());
        std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(entry));
        QVERIFY(device);
        const QString problems = check(*device);
        QVERIFY2(problems.isEmpty(), qPrintable(problems));
        std::unique_ptr<QIODevice> after(archive->makeReadOnlyDevice(archive->find(QStringLiteral("wrapper/wrapper/zz-after.txt"))));
        QVERIFY(after);
        QCOMPARE(after->readAll(), QByteArray("after the big one\n"));
        return;
    }
    QuaZip zip(output);
    QVERIFY(zip.open(QuaZip::mdUnzip));
    QMap<QString, qint64> sizes;
    for (const QuaZipFileInfo64& info : zip.getFileInfoList64())
        sizes.insert(info.name, qint64(info.uncompressedSize));
    QCOMPARE(sizes.value(bigName), bigSize);
    QCOMPARE(sizes.value(QStringLiteral("wrapper/wrapper/zz-after.txt")), qint64(18));
    const QByteArray password = tool.kind == Kind::EncryptedZip ? ZipPassword::generate() : QByteArray();
    const char* key = password.isEmpty() ? nullptr : password.constData();
    QVERIFY(zip.setCurrentFile(bigName));
    QuaZipFile entry(&zip);
    QVERIFY(entry.open(QIODevice::ReadOnly, key));
    const QString problems = check(entry);
    entry.close();
    QVERIFY2(problems.isEmpty(), qPrintable(problems));
    QCOMPARE(entry.getZipError(), UNZ_OK); // the zip reader's own CRC check
    QVERIFY(zip.setCurrentFile(QStringLiteral("wrapper/wrapper/zz-after.txt")));
    QuaZipFile after(&zip);
    QVERIFY(after.open(QIODevice::ReadOnly, key));
    QCOMPARE(after.readAll(), QByteArray("after the big one\n"));
}

void TestPackers::stoppedBySignal_data()
{
    QTest::addColumn<Tool>("tool");
    QTest::addColumn<int>("signalNumber");
    QTest::addColumn<bool>("ignoredAtStart");
    const QList<QPair<const char*, int>> signalNames = {{"SIGINT", SIGINT}, {"SIGTERM", SIGTERM}, {"SIGHUP", SIGHUP}};
    for (const Tool& tool : tools()) {
        for (const auto& name : signalNames)
            QTest::newRow(qPrintable(tool.name + QStringLiteral(": ") + QLatin1String(name.first)))
                << tool << name.second << false;
    }
    // As under nohup: the run goes on to its end.
    QTest::newRow("package-builder: SIGHUP ignored at start") << tools().first() << int(SIGHUP) << true;
}

// A packer stopped by a signal while it writes the archive removes its
// staging file, leaves the old output as it was, and ends by that signal,
// so that its parent (a shell, a build) sees it was stopped.
void TestPackers::stoppedBySignal()
{
    QFETCH(Tool, tool);
    QFETCH(int, signalNumber);
    QFETCH(bool, ignoredAtStart);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>stopped</title>"));
    // 1 GiB (sparse): seconds of deflating, or of hashing and compressing,
    // so that the signal comes while the archive is written.
    const qint64 bigSize = qint64(1) << 30;
    {
        QFile big(package + QStringLiteral("/wrapper/wrapper/big.bin"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(bigSize));
    }
    const QString output = dir.filePath(QStringLiteral("data.bin"));
    const QByteArray oldOutput = "the previous data.bin\n" + randomBytes(5000, 3);
    QVERIFY(writeFile(output, oldOutput));

    bool sent = false;
    ToolRun::Options options;
    if (ignoredAtStart)
        options.ignoredSignals = {signalNumber};
    options.whileRunning = [&](pid_t pid) {
        if (!sent && !stagingLeftovers(output).isEmpty())
            sent = ::kill(pid, signalNumber) == 0;
    };
    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output}, options);
    QVERIFY2(sent, qPrintable(describe(run)));
    QVERIFY2(stagingLeftovers(output).isEmpty(), qPrintable(describe(run)));
    if (ignoredAtStart) {
        QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
        QVERIFY2(run.out.startsWith(QStringLiteral("%1: packed 2 files, %2 bytes")
                                        .arg(QFileInfo(tool.program).fileName())
                                        .arg(bigSize + 22)
                                        .toUtf8()),
                 qPrintable(describe(run)));
        QVERIFY(readFile(output) != oldOutput);
        return;
    }
    QVERIFY2(run.signal == signalNumber && run.exitCode == -1, qPrintable(describe(run)));
    QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
    QCOMPARE(readFile(output), oldOutput);
}

void TestPackers::commandLine_data()
{
    QTest::addColumn<QString>("program");
    QTest::addColumn<QStringList>("arguments");
    QTest::addColumn<int>("exitCode");
    QTest::addColumn<QString>("out");
    QTest::addColumn<QString>("err");
    for (const Tool& tool : tools()) {
        if (tool.kind == Kind::EncryptedZip)
            continue;
        const QString usage = QStringLiteral("usage: ") + QFileInfo(tool.program).fileName();
        QTest::newRow(qPrintable(tool.name + ": --help")) << tool.program << QStringList{"--help"} << 0 << usage << QString();
        QTest::newRow(qPrintable(tool.name + ": -h among others"))
            << tool.program << QStringList{"a", "-h", "b"} << 0 << usage << QString();
        QTest::newRow(qPrintable(tool.name + ": no arguments"))
            << tool.program << QStringList() << 2 << QString() << QStringLiteral("both needed\n") + usage;
        QTest::newRow(qPrintable(tool.name + ": one argument"))
            << tool.program << QStringList{"folder"} << 2 << QString() << usage;
        QTest::newRow(qPrintable(tool.name + ": three arguments"))
            << tool.program << QStringList{"a", "b", "c"} << 2 << QString() << QStringLiteral("too many arguments: c");
        QTest::newRow(qPrintable(tool.name + ": unknown option"))
            << tool.program << QStringList{"--encrpyt", "a", "b"} << 2 << QString() << QStringLiteral("unknown option --encrpyt");
    }
}

void TestPackers::commandLine()
{
    QFETCH(QString, program);
    QFETCH(QStringList, arguments);
    QFETCH(int, exitCode);
    QFETCH(QString, out);
    QFETCH(QString, err);
    const ToolRun run = ToolRun::run(program, arguments);
    QVERIFY2(run.exitCode == exitCode, qPrintable(describe(run)));
    if (out.isEmpty())
        QVERIFY2(run.out.isEmpty(), qPrintable(describe(run)));
    else
        QVERIFY2(QString::fromLocal8Bit(run.out).startsWith(out), qPrintable(describe(run)));
    if (err.isEmpty())
        QVERIFY2(run.err.isEmpty(), qPrintable(describe(run)));
    else
        QVERIFY2(QString::fromLocal8Bit(run.err).contains(err), qPrintable(describe(run)));
}

// Encrypted entries read each file twice, once for the CRC and once for the
// entry: a file rewritten in between (same size) must fail the pack, not
// give an entry that no reader accepts.
void TestPackers::fileChangedBetweenReadings()
{
    ChangingPackage changing;
    QVERIFY(changing.make(QStringLiteral("media.bin"), randomBytes(3 * 1024 * 1024, 11)));
    const QString& package = changing.package;
    const QString& media = changing.file;
    const QString& output = changing.output;
    const QByteArray& oldOutput = changing.oldOutput;

    FolderZipper zipper(ZipPassword::generate());
    bool rewritten = false;
    // Called while the entry is written, after the CRC's reading.
    zipper.setProgressHandler([&](qint64, qint64, qint64 bytesDone, qint64) {
        if (rewritten || bytesDone < 1024 * 1024)
            return;
        QFile file(media);
        rewritten = file.open(QIODevice::ReadWrite) && file.seek(2 * 1024 * 1024) && file.write("rewritten") == 9;
    });
    QVERIFY(!zipper.pack(package, output));
    QVERIFY(rewritten);
    QVERIFY2(zipper.error().contains(media + QStringLiteral(" changed while it was being packed")),
             qPrintable(zipper.error()));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}

void TestPackers::fileGrowsWhilePacked_data()
{
    QTest::addColumn<bool>("encrypt");
    QTest::newRow("zip") << false;
    QTest::newRow("encrypted zip") << true; // grows before the CRC's reading
}

// A file that grows after the tree was looked at fails the pack, and is not
// read on to its new end: one that keeps growing would never be done.
void TestPackers::fileGrowsWhilePacked()
{
    QFETCH(bool, encrypt);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    const QString media = package + QStringLiteral("/wrapper/wrapper/media.bin");
    const qint64 size = 3 * 1024 * 1024;
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>growing</title>"));
    QVERIFY(writeFile(media, randomBytes(int(size), 12)));
    const QString output = dir.filePath(QStringLiteral("data.bin"));
    const QByteArray oldOutput = "the previous data.bin\n";
    QVERIFY(writeFile(output, oldOutput));

    FolderZipper zipper(encrypt ? ZipPassword::generate() : QByteArray());
    bool grown = false;
    // index.html is packed first; media.bin grows by 16 MiB right after.
    zipper.setProgressHandler([&](qint64 filesDone, qint64, qint64, qint64) {
        if (grown || filesDone != 1)
            return;
        QFile file(media);
        grown = file.open(QIODevice::Append) && file.write(QByteArray(16 * 1024 * 1024, 'g')) == 16 * 1024 * 1024;
    });
    QVERIFY(!zipper.pack(package, output));
    QVERIFY(grown);
    const QRegularExpressionMatch read =
        QRegularExpression(QStringLiteral(" changed while it was being packed: (\\d+) bytes read, (\\d+) expected"))
            .match(zipper.error());
    QVERIFY2(read.hasMatch() && zipper.error().startsWith(media), qPrintable(zipper.error()));
    QCOMPARE(read.captured(2).toLongLong(), size);
    // At most one chunk past the size the file had.
    QVERIFY2(read.captured(1).toLongLong() <= size + 1024 * 1024, qPrintable(zipper.error()));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}

void TestPackers::brokenArchiveIsNotMoved_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<bool>("cutShort"); // otherwise the first member's bytes are overwritten
    QTest::addColumn<bool>("mediaFirst"); // the first member is a media file (stored as it is in a KelPak archive)
    QTest::addColumn<QString>("reason");
    QTest::newRow("zip, cut short") << Kind::Zip << true << false << QStringLiteral("cannot read back");
    QTest::newRow("encrypted zip, cut short") << Kind::EncryptedZip << true << false << QStringLiteral("cannot read back");
    QTest::newRow("KelPak, cut short") << Kind::KelPak << true << false << QStringLiteral("does not read back");
    // The directory or tree still matches what was written: only reading
    // the member to its end finds the damage.
    QTest::newRow("zip, first member damaged")
        << Kind::Zip << false << false
        << QStringLiteral("the entry wrapper/wrapper/index.html does not read to its end with its CRC");
    QTest::newRow("encrypted zip, first member damaged")
        << Kind::EncryptedZip << false << false
        << QStringLiteral("the entry wrapper/wrapper/index.html does not read to its end with its CRC");
    QTest::newRow("KelPak, compressed member damaged")
        << Kind::KelPak << false << false << QStringLiteral("does not read back: wrapper/wrapper/index.html");
    QTest::newRow("KelPak, member stored as it is damaged")
        << Kind::KelPak << false << true
        << QStringLiteral("does not read back: wrapper/wrapper/audio.mp3 gives other bytes than the file holds");
}

// The finished archive is damaged after it was written and before it is read
// back: the pack fails, the old output stays byte for byte, and the damaged
// file is not left behind.
void TestPackers::brokenArchiveIsNotMoved()
{
    QFETCH(Kind, kind);
    QFETCH(bool, cutShort);
    QFETCH(bool, mediaFirst);
    QFETCH(QString, reason);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    // The start page comes first in the archive and is stored compressed,
    // unless a media file comes before it.
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), lessonText(300000)));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/js/app.js"), lessonText(5000)));
    if (mediaFirst)
        QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/audio.mp3"), randomBytes(300000, 14)));
    const QString output = dir.filePath(QStringLiteral("data.bin"));
    const QByteArray oldOutput = "the previous data.bin\n" + randomBytes(5000, 3);
    QVERIFY(writeFile(output, oldOutput));

    bool damaged = false;
    const auto damage = [&](const QString& archive) {
        QFile file(archive);
        if (!file.open(QIODevice::ReadWrite))
            return;
        if (cutShort)
            damaged = file.resize(file.size() / 2);
        else
            damaged = file.seek(kelpak::Archive::HeaderSize + 200) && file.write(QByteArray(64, '\xff')) == 64;
    };
    std::unique_ptr<packer::Packer> packer = makePacker(kind);
    packer->setBeforeReadBack(damage);
    const bool packed = packer->pack(package, output);
    QVERIFY(damaged);
    QVERIFY(!packed);
    QVERIFY2(packer->error().contains(reason), qPrintable(packer->error()));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}

void TestPackers::kelpakFileChangesWhilePacked_data()
{
    QTest::addColumn<QByteArray>("content");
    QTest::addColumn<qint64>("sizeWhilePacked");
    const qint64 size = 3 * 1024 * 1024;
    QTest::newRow("grows, stored as it is") << randomBytes(int(size), 12) << size + 16 * 1024 * 1024;
    QTest::newRow("shrinks, stored as it is") << randomBytes(int(size), 12) << size / 2;
    QTest::newRow("grows, stored compressed") << lessonText(int(size)) << size + 16 * 1024 * 1024;
}

// The library reads every file to its end: a file that grew or shrank since
// the tree was looked at fails the pack, named as package-builder names it,
// and the old output stays.
void TestPackers::kelpakFileChangesWhilePacked()
{
    QFETCH(QByteArray, content);
    QFETCH(qint64, sizeWhilePacked);

    ChangingPackage changing;
    QVERIFY(changing.make(QStringLiteral("media.bin"), content));
    const QString& package = changing.package;
    const QString& media = changing.file;
    const QString& output = changing.output;
    const QByteArray& oldOutput = changing.oldOutput;

    KelPakPacker packing;
    bool changed = false;
    // index.html is packed first; media.bin changes right after.
    packing.setProgressHandler([&](qint64 filesDone, qint64, qint64, qint64) {
        if (changed || filesDone != 1)
            return;
        QFile file(media);
        changed = file.open(QIODevice::ReadWrite) && file.resize(sizeWhilePacked);
    });
    QVERIFY(!packing.pack(package, output));
    QVERIFY(changed);
    QVERIFY(!packing.refusedInput());
    QCOMPARE(packing.error(), QStringLiteral("%1 changed while it was being packed: %2 bytes read, %3 expected")
                                  .arg(media).arg(sizeWhilePacked).arg(content.size()));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}


void TestPackers::sourceChangesAfterTheSurvey_data()
{
    QTest::addColumn<Kind>("kind");
    QTest::addColumn<Change>("change");
    QTest::addColumn<QString>("why"); // after "<path> changed while it was being packed: "
    const QString fifo = QStringLiteral("it is now a FIFO (named pipe)");
    const QString written = QStringLiteral("it was written to after it was looked at");
    for (Kind kind : {Kind::Zip, Kind::EncryptedZip, Kind::KelPak}) {
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", swapped for a FIFO")))
            << kind << Change::Fifo << fifo;
        QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", rewritten in place before it is read")))
            << kind << Change::RewrittenBeforeRead << written;
        // The KelPak library reports only whole files; its own tests change
        // a file between its readings.
        if (kind != Kind::KelPak)
            QTest::newRow(qPrintable(kindName(kind) + QStringLiteral(", rewritten in place while it is read")))
                << kind << Change::RewrittenWhileRead << written;
    }
}

// A file that is not what the tree's survey saw by the time it is packed
// fails the pack with one line naming it, as a failure while writing (exit
// status 1): a FIFO put in its place is not waited on, and a file rewritten
// in place keeps its size but not its times, and is not packed with bytes
// of both versions or a digest of the other. The old output stays, and no
// staging file is left.
void TestPackers::sourceChangesAfterTheSurvey()
{
    QFETCH(Kind, kind);
    QFETCH(Change, change);
    QFETCH(QString, why);

    // Stored as it is in a KelPak archive: a media file.
    ChangingPackage changing;
    QVERIFY(changing.make(QStringLiteral("media.mp3"), randomBytes(3 * 1024 * 1024, 13)));
    const QString& package = changing.package;
    const QString& media = changing.file;
    const QString& output = changing.output;
    const QByteArray& oldOutput = changing.oldOutput;
    // Last written an hour ago: a rewrite now moves its time on, however
    // coarse the file system's clock.
    struct timespec hourAgo[2];
    QCOMPARE(::clock_gettime(CLOCK_REALTIME, &hourAgo[0]), 0);
    hourAgo[0].tv_sec -= 3600;
    hourAgo[1] = hourAgo[0];
    QCOMPARE(::utimensat(AT_FDCWD, QFile::encodeName(media).constData(), hourAgo, 0), 0);

    std::unique_ptr<packer::Packer> packer = makePacker(kind);
    bool changed = false;
    // index.html is packed first; media.mp3 changes right after, or once a
    // megabyte of it went into the archive.
    packer->setProgressHandler([&](qint64 filesDone, qint64, qint64 bytesDone, qint64) {
        if (changed || filesDone != 1 || (change == Change::RewrittenWhileRead && bytesDone < 1024 * 1024))
            return;
        if (change == Change::Fifo) {
            changed = QFile::remove(media) && plants::makeNode(QStringLiteral("fifo"), media);
            return;
        }
        QFile file(media);
        changed = file.open(QIODevice::ReadWrite) && file.seek(2 * 1024 * 1024) && file.write("rewritten") == 9;
    });
    FifoReleaser releaser(QFile::encodeName(media).toStdString());
    const bool packed = packer->pack(package, output);
    QVERIFY2(!releaser.released(), "the packer waited on the FIFO");
    QVERIFY(changed);
    QVERIFY(!packed);
    QVERIFY(!packer->refusedInput());
    QCOMPARE(packer->error(), QStringLiteral("%1 changed while it was being packed: %2").arg(media, why));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}

void TestPackers::fifoSwappedInWhileTheToolRuns_data()
{
    addToolRows();
}

// The same as a package author sees it: a file swapped for a FIFO once the
// staging file is there (the tree was looked at; a big file packed first
// takes a while) ends the run with exit status 1 and one line naming it.
void TestPackers::fifoSwappedInWhileTheToolRuns()
{
    QFETCH(Tool, tool);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>swapped</title>"));
    {
        // 256 MiB (sparse), packed before index.html.
        QFile big(package + QStringLiteral("/wrapper/wrapper/big.mp3"));
        QVERIFY(big.open(QIODevice::WriteOnly) && big.resize(qint64(256) << 20));
    }
    const QString swapped = package + QStringLiteral("/wrapper/wrapper/index.html");
    const QString output = dir.filePath(QStringLiteral("data.bin"));
    const QByteArray oldOutput = "the previous data.bin\n";
    QVERIFY(writeFile(output, oldOutput));

    bool fifo = false;
    ToolRun::Options options;
    options.whileRunning = [&](pid_t) {
        if (!fifo && !stagingLeftovers(output).isEmpty())
            fifo = QFile::remove(swapped) && plants::makeNode(QStringLiteral("fifo"), swapped);
    };
    FifoReleaser releaser(QFile::encodeName(swapped).toStdString());
    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output}, options);
    QVERIFY2(fifo, qPrintable(describe(run)));
    QVERIFY2(!releaser.released(), qPrintable(describe(run)));
    QVERIFY2(run.exitCode == 1 && run.out.isEmpty(), qPrintable(describe(run)));
    QCOMPARE(QString::fromLocal8Bit(run.err),
             QStringLiteral("%1: %2 changed while it was being packed: it is now a FIFO (named pipe)\n")
                 .arg(QFileInfo(tool.program).fileName(), swapped));
    QCOMPARE(readFile(output), oldOutput);
    QCOMPARE(stagingLeftovers(output), QStringList());
}

void TestPackers::outputModes_data()
{
    QTest::addColumn<Tool>("tool");
    QTest::addColumn<bool>("shared");   // the output's folder is like the system's temporary folder
    QTest::addColumn<int>("oldMode");   // the existing output's; -1: there is none
    QTest::addColumn<int>("umask");
    QTest::addColumn<int>("mode");      // the output's after the pack
    const struct
    {
        const char* name;
        bool shared;
        int oldMode;
        int umask;
        int mode;
    } rows[] = {
        {"new output, own group-writable folder, umask 002", false, -1, 002, 0664},
        {"new output, own folder, umask 022", false, -1, 022, 0644},
        {"new output, own folder, umask 077", false, -1, 077, 0600},
        {"existing 0640 output, umask 002", false, 0640, 002, 0640},
        {"existing 0664 output, umask 077", false, 0664, 077, 0664},
        // Others may write in the folder: the archive is the user's alone.
        {"new output, shared folder, umask 002", true, -1, 002, 0600},
    };
    for (const Tool& tool : tools()) {
        if (tool.kind == Kind::EncryptedZip)
            continue;
        for (const auto& row : rows)
            QTest::newRow(qPrintable(tool.name + QStringLiteral(": ") + QLatin1String(row.name)))
                << tool << row.shared << row.oldMode << row.umask << row.mode;
    }
}

// The output's mode, as an ordinary user packs (the throwaway user, when the
// test runs as root): a new output gets what the umask leaves of 0666,
// except in a folder others may write in; an existing output keeps its mode.
void TestPackers::outputModes()
{
    QFETCH(Tool, tool);
    QFETCH(bool, shared);
    QFETCH(int, oldMode);
    QFETCH(int, umask);
    QFETCH(int, mode);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>modes</title>"));
    const QString folder = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    QVERIFY(::chmod(QFile::encodeName(folder).constData(), 0775) == 0);
    const QString output = folder + QStringLiteral("/data.bin");
    if (oldMode >= 0) {
        QVERIFY(writeFile(output, "the previous data.bin\n"));
        QCOMPARE(::chmod(QFile::encodeName(output).constData(), mode_t(oldMode)), 0);
    }

    ToolRun::Options options;
    options.umask = umask;
    if (::geteuid() == 0) {
        if (otherUser.isEmpty())
            QSKIP("as root this needs a throwaway user (useradd)");
        const struct passwd* entry = ::getpwuid(otherUid);
        QVERIFY(entry);
        options.user = entry->pw_uid;
        options.group = entry->pw_gid;
        QCOMPARE(runQuietly(QStringLiteral("chown"), {QStringLiteral("-R"), otherUser + QLatin1Char(':'), dir.path()}), 0);
    }
    // Made after the chown: the shared folder belongs to root, like the
    // system's temporary folder.
    if (shared)
        QVERIFY(plants::makeShared(folder));

    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output}, options);
    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    struct stat info;
    QCOMPARE(::stat(QFile::encodeName(output).constData(), &info), 0);
    QCOMPARE(QString::number(info.st_mode & 07777, 8), QString::number(mode, 8));
    if (options.user != 0)
        QCOMPARE(info.st_uid, options.user);
    QString error;
    QVERIFY(readArchive(tool.kind, output, &error).contains(QStringLiteral("wrapper/wrapper/index.html")));
    QVERIFY2(error.isEmpty(), qPrintable(error));
}

namespace {

enum class Node {
    Fifo,
    Device,
    Socket,
    LinkToFifo,
    LinkToDevice,
    ForeignFile,   // another user's file in a world-writable sticky folder
    ForeignLink,   // another user's link there, to a file of the packer's user
    ForeignFolder, // another user's folder there, the output a new name in it
};

enum class Spelling { Absolute, Relative, DotDot, ThroughLink };

} // namespace

Q_DECLARE_METATYPE(Node)
Q_DECLARE_METATYPE(Spelling)

void TestPackers::outputRefused_data()
{
    QTest::addColumn<Tool>("tool");
    QTest::addColumn<Node>("node");
    QTest::addColumn<Spelling>("spelling");
    QTest::addColumn<QString>("what"); // what the line says the node is
    const QList<std::tuple<const char*, Node, const char*>> nodes = {
        {"FIFO", Node::Fifo, "is a FIFO"},
        {"device", Node::Device, "is a device"},
        {"socket", Node::Socket, "is a socket"},
        {"link to a FIFO", Node::LinkToFifo, "is a FIFO"},
        {"link to a device", Node::LinkToDevice, "is a device"},
        {"another user's file in a shared folder", Node::ForeignFile, "belongs to another user"},
        {"another user's link in a shared folder", Node::ForeignLink, "belongs to another user"},
        {"another user's folder in a shared folder", Node::ForeignFolder, "belongs to another user"},
    };
    const QList<QPair<const char*, Spelling>> spellings = {
        {"absolute", Spelling::Absolute},
        {"relative", Spelling::Relative},
        {"with ..", Spelling::DotDot},
        {"through a link to its folder", Spelling::ThroughLink},
    };
    for (const Tool& tool : tools()) {
        if (tool.kind == Kind::EncryptedZip)
            continue;
        for (const auto& node : nodes) {
            for (const auto& spelling : spellings)
                QTest::newRow(qPrintable(QStringLiteral("%1: %2, %3")
                                             .arg(tool.name, QLatin1String(std::get<0>(node)),
                                                  QLatin1String(spelling.first))))
                    << tool << std::get<1>(node) << spelling.second << QString::fromLatin1(std::get<2>(node));
        }
    }
}

// An output that is no file of the packer's user to replace is refused
// before anything is written, in one line naming it and what it is, exit
// status 2, and nothing in its folder changes: not the node, not what a link
// there leads to, and no staging file is left. The run's own check and the
// pack's (in-process, past the command line) both refuse.
void TestPackers::outputRefused()
{
    QFETCH(Tool, tool);
    QFETCH(Node, node);
    QFETCH(Spelling, spelling);
    QFETCH(QString, what);

    const bool foreign = node == Node::ForeignFile || node == Node::ForeignLink || node == Node::ForeignFolder;
    if ((node == Node::Device || node == Node::LinkToDevice) && ::geteuid() != 0)
        QSKIP("making a device node needs root");
    if (foreign && otherUser.isEmpty())
        QSKIP("another user's files need root (and useradd) to make them");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>refused</title>"));
    const QByteArray mine = "a file of the packer's user\n";
    QVERIFY(writeFile(dir.filePath(QStringLiteral("mine.txt")), mine));

    // The node's folder, and the node's path relative to the test's folder.
    const QString folderName = foreign ? QStringLiteral("shared") : QStringLiteral("out");
    const QString folder = dir.filePath(folderName);
    QVERIFY(QDir().mkpath(folder));
    QString relative = folderName + QStringLiteral("/data.bin");
    const QByteArray nodePath = QFile::encodeName(dir.filePath(relative));
    const auto encoded = [&](const QString& name) { return QFile::encodeName(folder + QLatin1Char('/') + name); };
    int socketFd = -1;
    switch (node) {
    case Node::Fifo:
        QVERIFY(plants::makeNode(QStringLiteral("fifo"), dir.filePath(relative), 0644));
        break;
    case Node::Device:
        QVERIFY(plants::makeNode(QStringLiteral("device"), dir.filePath(relative), 0644));
        break;
    case Node::Socket: {
        socketFd = ::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0);
        QVERIFY(socketFd >= 0);
        struct sockaddr_un address = {};
        address.sun_family = AF_UNIX;
        QVERIFY(size_t(nodePath.size()) < sizeof address.sun_path);
        std::memcpy(address.sun_path, nodePath.constData(), size_t(nodePath.size()) + 1);
        QCOMPARE(::bind(socketFd, reinterpret_cast<const sockaddr*>(&address), sizeof address), 0);
        break;
    }
    case Node::LinkToFifo:
        QVERIFY(plants::makeNode(QStringLiteral("fifo"), folder + QStringLiteral("/pipe"), 0644));
        QCOMPARE(::symlink("pipe", nodePath.constData()), 0);
        break;
    case Node::LinkToDevice:
        QVERIFY(plants::makeNode(QStringLiteral("device"), folder + QStringLiteral("/null"), 0644));
        QCOMPARE(::symlink("null", nodePath.constData()), 0);
        break;
    case Node::ForeignFile:
        QVERIFY(writeFile(dir.filePath(relative), "another user's data.bin\n"));
        QCOMPARE(::chown(nodePath.constData(), otherUid, gid_t(-1)), 0);
        break;
    case Node::ForeignLink:
        QCOMPARE(::symlink(QFile::encodeName(dir.filePath(QStringLiteral("mine.txt"))).constData(),
                           nodePath.constData()), 0);
        QCOMPARE(::lchown(nodePath.constData(), otherUid, gid_t(-1)), 0);
        break;
    case Node::ForeignFolder:
        QVERIFY(QDir(folder).mkdir(QStringLiteral("theirs")));
        QCOMPARE(::chown(encoded(QStringLiteral("theirs")).constData(), otherUid, gid_t(-1)), 0);
        relative = folderName + QStringLiteral("/theirs/data.bin");
        break;
    }
    // Shared like the system's temporary folder: anyone may make files, only
    // their owner may remove or rename them.
    if (foreign)
        QVERIFY(plants::makeShared(folder));
    QVERIFY(QFile::link(folderName, dir.filePath(QStringLiteral("via"))));

    QString output;
    switch (spelling) {
    case Spelling::Absolute:
        output = dir.filePath(relative);
        break;
    case Spelling::Relative:
        output = relative;
        break;
    case Spelling::DotDot:
        output = QStringLiteral("package/wrapper/../../") + relative;
        break;
    case Spelling::ThroughLink:
        output = dir.filePath(QStringLiteral("via") + relative.mid(folderName.size()));
        break;
    }
    const QStringList before = folderState(dir.path());

    ToolRun::Options options;
    options.workingFolder = dir.path();
    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{QStringLiteral("package"), output}, options);
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(run.exitCode == 2, qPrintable(describe(run)));
    QVERIFY2(run.out.isEmpty() && err.count(QLatin1Char('\n')) == 1, qPrintable(describe(run)));
    QVERIFY2(err.contains(what), qPrintable(describe(run)));
    // It names the path given, or the node itself (where a link led).
    const QString real = QDir(dir.path()).filePath(relative);
    QVERIFY2(err.contains(output) || err.contains(real), qPrintable(describe(run)));
    QCOMPARE(folderState(dir.path()), before);

    // The pack itself refuses as well, should the node have changed since
    // the command line was checked.
    std::unique_ptr<packer::Packer> packer = makePacker(tool.kind);
    const QString current = QDir::currentPath();
    QVERIFY(QDir::setCurrent(dir.path()));
    const bool packed = packer->pack(QStringLiteral("package"), output);
    QVERIFY(QDir::setCurrent(current));
    QVERIFY(!packed);
    QVERIFY(packer->refusedInput());
    QVERIFY2(packer->error().contains(what), qPrintable(packer->error()));
    QCOMPARE(folderState(dir.path()), before);
    if (socketFd >= 0)
        ::close(socketFd);
}

void TestPackers::plantedLinksAreNotFollowed_data()
{
    QTest::addColumn<Tool>("tool");
    for (const Tool& tool : tools()) {
        if (tool.kind != Kind::EncryptedZip)
            QTest::newRow(qPrintable(tool.name)) << tool;
    }
}

// Links to a victim file wait at the names a packer might write to beside
// the output, and are planted there again and again while it runs: the
// archive goes to a name of its own, made exclusively, so the victim stays
// as it was and the links stay links.
void TestPackers::plantedLinksAreNotFollowed()
{
    QFETCH(Tool, tool);

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    const QByteArray page = "<title>planted</title>";
    const QByteArray script = lessonText(2 * 1024 * 1024);
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), page));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/js/app.js"), script));
    const QString victim = dir.filePath(QStringLiteral("elsewhere/victim.txt"));
    const QByteArray victimContent = "the victim's own bytes\n";
    QVERIFY(writeFile(victim, victimContent));
    const QString folder = dir.filePath(QStringLiteral("out"));
    QVERIFY(QDir().mkpath(folder));
    const QString output = folder + QStringLiteral("/data.bin");

    const QStringList names = {
        QStringLiteral("data.bin.part"), QStringLiteral(".data.bin.part"), QStringLiteral("data.bin.tmp"),
        QStringLiteral(".data.bin.tmp"), QStringLiteral("data.bin~"),       QStringLiteral(".data.bin"),
        QStringLiteral(".data.bin.XXXXXX"), QStringLiteral(".data.bin.000000"), QStringLiteral(".data.bin.aaaaaa"),
    };
    std::vector<QByteArray> planted;
    for (const QString& name : names)
        planted.push_back(QFile::encodeName(folder + QLatin1Char('/') + name));
    const QByteArray target = QFile::encodeName(victim);
    for (const QByteArray& path : planted)
        QCOMPARE(::symlink(target.constData(), path.constData()), 0);

    // As a neighbour looping `ln -sf victim <name>` would.
    std::atomic<bool> stop{false};
    std::thread neighbour([&]() {
        while (!stop.load()) {
            for (const QByteArray& path : planted) {
                ::unlink(path.constData());
                ::symlink(target.constData(), path.constData());
            }
        }
    });
    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output});
    stop.store(true);
    neighbour.join();

    QVERIFY2(run.exitCode == 0, qPrintable(describe(run)));
    QCOMPARE(readFile(victim), victimContent);
    for (const QByteArray& path : planted)
        QCOMPARE(QFile::symLinkTarget(QFile::decodeName(path)), victim);
    QStringList left = stagingLeftovers(output);
    for (const QString& name : names)
        left.removeAll(name);
    QCOMPARE(left, QStringList());
    QString error;
    const QMap<QString, QByteArray> packed = readArchive(tool.kind, output, &error);
    QVERIFY2(error.isEmpty(), qPrintable(error));
    QCOMPARE(packed.value(QStringLiteral("wrapper/wrapper/index.html")), page);
    QCOMPARE(packed.value(QStringLiteral("wrapper/wrapper/js/app.js")), script);
}

void TestPackers::readOnlyFileSystem_data()
{
    QTest::addColumn<Tool>("tool");
    for (const Tool& tool : tools()) {
        if (tool.kind != Kind::EncryptedZip)
            QTest::newRow(qPrintable(tool.name)) << tool;
    }
}

// On a read-only file system the line names the real cause, the staging
// file that cannot be made, and the old output stays.
void TestPackers::readOnlyFileSystem()
{
    QFETCH(Tool, tool);
    if (::geteuid() != 0)
        QSKIP("mounting a read-only file system needs root");

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), "<title>read-only</title>"));
    const QString mountPoint = dir.filePath(QStringLiteral("ro"));
    QVERIFY(QDir().mkpath(mountPoint));
    const QByteArray point = QFile::encodeName(mountPoint);
    if (::mount("kelshell-test", point.constData(), "tmpfs", 0, "size=1m") != 0)
        QSKIP(qPrintable(QStringLiteral("cannot mount a tmpfs: %1").arg(QString::fromLocal8Bit(std::strerror(errno)))));
    struct Unmount
    {
        QByteArray point;
        ~Unmount() { ::umount2(point.constData(), MNT_DETACH); }
    } unmount{point};
    const QString output = mountPoint + QStringLiteral("/data.bin");
    const QByteArray oldOutput = "the previous data.bin\n";
    QVERIFY(writeFile(output, oldOutput));
    QCOMPARE(::mount("kelshell-test", point.constData(), "tmpfs", MS_REMOUNT | MS_RDONLY, "size=1m"), 0);

    const ToolRun run = ToolRun::run(tool.program, tool.flags + QStringList{package, output});
    const QString err = QString::fromLocal8Bit(run.err);
    QVERIFY2(run.exitCode == 1, qPrintable(describe(run)));
    QVERIFY2(err.contains(QStringLiteral("cannot write %1").arg(output)) && err.contains(QLatin1String("Read-only file system"))
                 && err.contains(mountPoint),
             qPrintable(describe(run)));
    QVERIFY2(!err.contains(QLatin1String(".part")) && !err.contains(QLatin1String("cannot remove")), qPrintable(describe(run)));
    QCOMPARE(readFile(output), oldOutput);
}

QTEST_GUILESS_MAIN(TestPackers)
#include "tst_packers.moc"
