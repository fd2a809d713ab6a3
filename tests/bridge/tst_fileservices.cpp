// The page's file services of JSInterface: listing, inspection, deletion,
// copies with the copy cache (and what others planted in the temporary
// folder), and open() between archive and disk.

#include "bridge/JSInterface.h"
#include "core/CopyFolder.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/FakeArchive.h"
#include "tests/support/FolderSwaps.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>

#include <QtConcurrent>

#include <csignal>
#include <cstring>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

namespace {

// The bytes the calling thread has handed to write() so far (its "wchar").
qint64 bytesWrittenByThisThread()
{
    // Reads the kernel's per-thread I/O accounting file. Its "wchar" line counts bytes this thread
    // passed to write-family calls, whether or not they reached a disk. The result is -1 when the
    // file cannot be opened.
    QFile io(QStringLiteral("/proc/thread-self/io"));
    if (!io.open(QIODevice::ReadOnly))
        return -1;
    // Each line has the form "name: value". mid(6) drops the six characters of "wchar:" and
    // trimmed() drops the spaces, so "wchar:   4096" gives 4096.
    for (const QByteArray& line : io.readAll().split('\n'))
        if (line.startsWith("wchar:"))
            return line.mid(6).trimmed().toLongLong();
    // No "wchar" line gives the same -1 as an unreadable file.
    return -1;
}

// Gives the permission bits of the entry itself. lstat does not follow a final symlink, so a link
// reports its own mode rather than its target's. The 0777 mask drops the file-type, setuid, setgid
// and sticky bits, so a private file reads back as 0600. A path that cannot be stat'ed gives -1.
int modeOf(const QString& path)
{
    struct stat info;
    // Comparing against 0 rather than testing for -1 maps every lstat failure to -1 without
    // looking at errno.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

// A Qt Test fixture whose private slots run as test cases in declaration order. initTestCase and
// cleanupTestCase bracket the whole run. init and cleanup bracket each case, so every case gets a
// new FakeArchive, JSInterface and PageAnswers and an emptied contents folder. A slot ending in
// _data supplies the rows for the slot of the same name, which then runs once per row.
class TestFileServices : public QObject
{
    Q_OBJECT

private:
    // All files the cases make live below this folder, and QTemporaryDir removes it with the
    // fixture. Folders other than contents are not reset between cases, so cases that reuse a name
    // remove it themselves first.
    QTemporaryDir sandbox;
    // Set as contentsPath. Copies with location "local" and a relative target land here, and
    // cleanup empties it after every case.
    QString contents;
    // Set as TMPDIR and made writable by everyone. Copies with location "temporary" and a relative
    // target land here, and entries of the other user are planted here.
    QString temp;
    // An absolute path ending in "/". Paths the page names below it are served from the archive.
    QString wrapperRoot;
    // These three are owned by the fixture: made in init and deleted in cleanup. A case that
    // deletes service must also remake answers, because PageAnswers is built on the service it
    // watches.
    FakeArchive* archive = nullptr;
    JSInterface* service = nullptr;
    PageAnswers* answers = nullptr;
    // Another user of the machine, for what a neighbour plants.
    std::unique_ptr<NeighbourUser> neighbour;

    // Sends a batch holding the one request under key "k" with uuid "u". It returns just that
    // key's map from the latest "fsItemsCopyFinish" answer, so a case can compare one copy's
    // result such as {"code", 605} directly.
    QVariantMap copyOne(const QVariantMap& request)
    {
        service->fsItemsCopy(QStringLiteral("u"), QVariantMap{{QStringLiteral("k"), request}});
        return answers->latest(QStringLiteral("fsItemsCopyFinish")).value(QStringLiteral("k")).toMap();
    }

private slots:
    void initTestCase()
    {
        // Every path below is built from the sandbox, so the run stops here if it could not be
        // made.
        QVERIFY(sandbox.isValid());
        contents = sandbox.filePath(QStringLiteral("contents"));
        temp = sandbox.filePath(QStringLiteral("tmp"));
        // The package's root: an address, not a folder that exists. Copies
        // from under it must come from the archive only.
        wrapperRoot = sandbox.filePath(QStringLiteral("wrapper/wrapper/"));
        // Only contents is created here. The wrapper root is deliberately left missing.
        QDir().mkpath(contents);
        // Everyone may write in it, as in /tmp.
        QVERIFY(plants::makeShared(temp));
        // QDir::tempPath reads TMPDIR on Unix, so the service's temporary location follows the
        // sandbox. The next line checks this took effect before any copy runs.
        qputenv("TMPDIR", QFile::encodeName(temp));
        QCOMPARE(QDir::tempPath(), QDir(temp).absolutePath());
        // The contents and wrapper-root paths point into the sandbox and steer where copies go and
        // what is read from the archive. The home, download, documents and wrapper-access paths
        // are fixed strings that contentsRootPath expects to be echoed back unchanged.
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set(QStringLiteral("contentsPath"), contents);
        paths->set(QStringLiteral("wrapperRootPath"), wrapperRoot);
        paths->set(QStringLiteral("homePath"), QStringLiteral("/home/learner"));
        paths->set(QStringLiteral("downloadPath"), QStringLiteral("/home/learner/Downloads"));
        paths->set(QStringLiteral("wrapperAccessPath"), QStringLiteral("/wrapper/wrapper/"));
        paths->set(QStringLiteral("documentsPath"), QStringLiteral("/home/learner/Documents"));
        // Made once for the whole run. Each case that needs the other user checks isValid and
        // skips otherwise.
        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        // Releases the other user here, at the end of the run, rather than when the fixture object
        // is destroyed.
        neighbour.reset();
    }

    void init()
    {
        // A new archive for every case, so the opened count and the failure lists never carry over
        // from an earlier case.
        archive = new FakeArchive;
        // The archive names the package without the leading "/".
        const QString prefix = wrapperRoot.mid(1);
        archive->members.insert(prefix + QStringLiteral("index.html"), "<html>index</html>");
        // A 3,000,000-byte member. The cache case checks this exact size on each copy it gets.
        archive->members.insert(prefix + QStringLiteral("media/clip.mp3"), QByteArray(3000000, 'm'));
        // This member lies outside the package root. archiveMemberIsCopiedFromTheArchive puts a
        // disk file of the same relative name in the sandbox to show the archive is what gets
        // read.
        archive->members.insert(QStringLiteral("other/clip.mp3"), "member of the archive");
        service = new JSInterface(archive);
        // Records each answer the service sends to the page. Cases read them through latest,
        // latestIs and maps.
        answers = new PageAnswers(*service);
    }

    void cleanup()
    {
        // Deletes in reverse order of creation. answers is built on the service and the service
        // was given the archive, so each object goes before what it uses.
        delete answers;
        delete service;
        delete archive;
        // removeRecursively deletes the folder itself, so mkpath recreates it empty. Cases such as
        // badCopyArgumentsAre606 check that it stays empty.
        QDir(contents).removeRecursively();
        QDir().mkpath(contents);
    }

    // ---------------------------------------------------------------- list

    void listStripsTheFolderOnceFromTheFront_data()
    {
        // The page's path is stripped once from the front of each entry's path. In the relative
        // row the entries "sub/sub" and "sub/subsub.txt" lose only their leading "sub" and become
        // "/sub" and "/subsub.txt", not "/" and "/.txt".
        QTest::addColumn<QString>("folder");
        QTest::addColumn<QStringList>("expected");
        // Without a trailing slash the stripped names keep their leading "/". With one, the
        // trailing-slash row expects them without it.
        QTest::newRow("no trailing slash") << QStringLiteral("list") << QStringList{"/a.txt", "/sub"};
        QTest::newRow("trailing slash") << QStringLiteral("list/") << QStringList{"a.txt", "sub"};
        QTest::newRow("relative, name repeated inside")
            << QStringLiteral("rel:sub") << QStringList{"/sub", "/subsub.txt"};
    }

    void listStripsTheFolderOnceFromTheFront()
    {
        QFETCH(QString, folder);
        QFETCH(QStringList, expected);
        // a.txt holds 3 bytes, which the size check below relies on. ".hidden" is missing from
        // every expected list, so the listing leaves hidden entries out.
        QVERIFY(writeFile(sandbox.filePath("list/a.txt"), "abc"));
        QVERIFY(writeFile(sandbox.filePath("list/.hidden"), "h"));
        QDir().mkpath(sandbox.filePath("list/sub"));
        // Puts a folder named "sub" inside "sub", so the relative row has an entry whose name
        // repeats the folder name.
        QVERIFY(writeFile(sandbox.filePath("sub/subsub.txt"), "x"));
        QDir().mkpath(sandbox.filePath("sub/sub"));

        // The relative row changes the process's working directory. It is put back right after the
        // call, before any QVERIFY could return early, so later cases resolve relative paths as
        // before.
        const QString previous = QDir::currentPath();
        QString path;
        if (folder.startsWith("rel:")) {
            QDir::setCurrent(sandbox.path());
            path = folder.mid(4);
        } else {
            path = sandbox.filePath(folder);
            if (folder.endsWith('/'))
                path += '/';
        }
        // Gives a single key "k" and the uuid "u1". The answer carries both, with the listing
        // under "k".
        service->fsItemsList("u1", QVariantMap{{"k", QVariantMap{{"path", path}}}});
        QDir::setCurrent(previous);

        // The answer must be the latest one recorded, so the listing was sent before fsItemsList
        // returned.
        QVERIFY(answers->latestIs("fsItemsListDone"));

        const QVariantMap answer = answers->maps.last();
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("u1"));
        const QVariantMap listed = answer.value("k").toMap();
        // file_path echoes the path exactly as the page gave it, relative or with a trailing
        // slash, not resolved.
        QCOMPARE(listed.value("file_path").toString(), path);
        QStringList names;
        for (const QVariant& entry : listed.value("entries").toList()) {
            const QVariantMap e = entry.toMap();
            names << e.value("file_path").toString();
            // In this fixture only the entries ending in "sub" are folders, so the suffix decides
            // the expected isDir. Only a.txt's size is checked.
            const bool dir = names.last().endsWith("sub");
            QCOMPARE(e.value("isDir").toBool(), dir);
            if (names.last().endsWith("a.txt"))
                QCOMPARE(e.value("size").toLongLong(), 3LL);
        }
        // The order of entries is not pinned down, so both lists are compared sorted.
        names.sort();
        QCOMPARE(names, expected);
    }

    void listOfMissingFolderOrRequestWithoutPath()
    {
        // A missing folder still answers, with its path and an empty entry list. A key without
        // "path" answers with an empty map.
        const QString missing = sandbox.filePath("nowhere");
        service->fsItemsList("u2", QVariantMap{{"a", QVariantMap{{"path", missing}}},
                                               {"b", QVariantMap{{"other", 1}}}});
        QVERIFY(answers->latestIs("fsItemsListDone"));
        const QVariantMap answer = answers->maps.last();
        QCOMPARE(answer.value("a").toMap(),
                 (QVariantMap{{"file_path", missing}, {"entries", QVariantList()}}));
        QCOMPARE(answer.value("b").toMap(), QVariantMap());

        // An empty request still gets an answer carrying just its uuid.
        service->fsItemsList("u3", QVariantMap());
        QVERIFY(answers->latestIs("fsItemsListDone"));
        QCOMPARE(answers->maps.last(), (QVariantMap{{"uuid", "u3"}}));
    }

    // ---------------------------------------------------------------- info

    void infoOfEachKind()
    {
        // A hidden file still reports exists. The missing path reports exists false. isWritable is
        // true because the test itself made the file.
        QVERIFY(writeFile(sandbox.filePath("info/f.txt"), "12345"));
        QVERIFY(writeFile(sandbox.filePath("info/.hidden"), "1"));
        const QVariantMap paths{{"file", sandbox.filePath("info/f.txt")},
                                {"dir", sandbox.filePath("info")},
                                {"hidden", sandbox.filePath("info/.hidden")},
                                {"missing", sandbox.filePath("info/none")}};
        service->fsItemsInfo("u", paths);
        QVERIFY(answers->latestIs("fsItemsInfoFinish"));
        const QVariantMap answer = answers->maps.last();
        const QVariantMap file = answer.value("file").toMap();
        // file_path is the path sent in, and size is the 5 bytes of "12345".
        QCOMPARE(file.value("file_path"), paths.value("file"));
        QCOMPARE(file.value("size").toLongLong(), 5LL);
        QCOMPARE(file.value("exists").toBool(), true);
        QCOMPARE(file.value("isDir").toBool(), false);
        QCOMPARE(file.value("isReadable").toBool(), true);
        QCOMPARE(file.value("isWritable").toBool(), true);
        QCOMPARE(answer.value("dir").toMap().value("isDir").toBool(), true);
        QCOMPARE(answer.value("hidden").toMap().value("exists").toBool(), true);
        QCOMPARE(answer.value("missing").toMap().value("exists").toBool(), false);
    }

    // ---------------------------------------------------------------- delete

    void deleteFilesFoldersAndMissing()
    {
        // dir holds a nested folder and file, so the delete must remove the folder recursively to
        // answer isDeleted.
        QVERIFY(writeFile(sandbox.filePath("del/f.txt"), "x"));
        QVERIFY(writeFile(sandbox.filePath("del/dir/inner/g.txt"), "y"));
        QVERIFY(writeFile(sandbox.filePath("del/.hidden"), "z"));
        const QVariantMap paths{{"file", sandbox.filePath("del/f.txt")},
                                {"dir", sandbox.filePath("del/dir")},
                                {"hidden", sandbox.filePath("del/.hidden")},
                                {"missing", sandbox.filePath("del/none")}};
        service->fsItemsDelete("u", paths);
        QVERIFY(answers->latestIs("fsItemsDeleteFinish"));
        const QVariantMap answer = answers->maps.last();
        // An existing file answers with exactly four keys. The missing path answers with only
        // file_path and existed false, with no isDir or isDeleted.
        QCOMPARE(answer.value("file").toMap(),
                 (QVariantMap{{"file_path", paths.value("file")}, {"existed", true},
                              {"isDir", false}, {"isDeleted", true}}));
        QCOMPARE(answer.value("dir").toMap().value("isDir").toBool(), true);
        QCOMPARE(answer.value("dir").toMap().value("isDeleted").toBool(), true);
        QCOMPARE(answer.value("hidden").toMap().value("isDeleted").toBool(), true);
        QCOMPARE(answer.value("missing").toMap(),
                 (QVariantMap{{"file_path", paths.value("missing")}, {"existed", false}}));
        QVERIFY(!QFileInfo::exists(sandbox.filePath("del/dir")));
        QVERIFY(!QFileInfo::exists(sandbox.filePath("del/f.txt")));
    }

    // However the page spells a link, it answers as what it leads to (a
    // dangling one is not there), and only the link goes: what it leads to
    // stays whole.
    void deletingALinkLeavesItsTarget_data()
    {
        // The plain row names the links as they are. The other rows append separators and dots
        // that the delete must see through.
        QTest::addColumn<QString>("spelling");
        QTest::newRow("plain") << QString();
        QTest::newRow("trailing slash") << QStringLiteral("/");
        QTest::newRow("trailing slashes") << QStringLiteral("//");
        QTest::newRow("trailing dot") << QStringLiteral("/.");
        QTest::newRow("trailing dot and slash") << QStringLiteral("/./");
    }

    // The same three links are rebuilt for each spelling, in a folder of their own next to the
    // targets they lead to.
    void deletingALinkLeavesItsTarget()
    {
        QFETCH(QString, spelling);
        QVERIFY(writeFile(sandbox.filePath("keep/file.txt"), "precious"));
        QVERIFY(writeFile(sandbox.filePath("keep/folder/inner.txt"), "precious too"));
        QVERIFY(writeFile(sandbox.filePath("keep/folder/sub/deeper.txt"), "precious as well"));
        // The links folder is cleared for each row because QFile::link fails when the name already
        // exists.
        QDir(sandbox.filePath("links")).removeRecursively();
        QDir().mkpath(sandbox.filePath("links"));
        QVERIFY(QFile::link(sandbox.filePath("keep/file.txt"), sandbox.filePath("links/toFile")));
        QVERIFY(QFile::link(sandbox.filePath("keep/folder"), sandbox.filePath("links/toFolder")));
        // This link leads to "keep/gone", which never exists.
        QVERIFY(QFile::link(sandbox.filePath("keep/gone"), sandbox.filePath("links/dangling")));

        const QVariantMap paths{{"f", sandbox.filePath("links/toFile") + spelling},
                                {"d", sandbox.filePath("links/toFolder") + spelling},
                                {"x", sandbox.filePath("links/dangling") + spelling}};
        service->fsItemsDelete("u", paths);
        QVERIFY(answers->latestIs("fsItemsDeleteFinish"));
        const QVariantMap answer = answers->maps.last();
        // A link to a file answers as a file and a link to a folder as a folder, both deleted,
        // whatever trailing spelling was used.
        QCOMPARE(answer.value("f").toMap(),
                 (QVariantMap{{"file_path", paths.value("f")}, {"existed", true},
                              {"isDir", false}, {"isDeleted", true}}));
        QCOMPARE(answer.value("d").toMap(),
                 (QVariantMap{{"file_path", paths.value("d")}, {"existed", true},
                              {"isDir", true}, {"isDeleted", true}}));
        // The dangling link answers as not there, so it is not removed.
        QCOMPARE(answer.value("x").toMap(),
                 (QVariantMap{{"file_path", paths.value("x")}, {"existed", false}}));
        // QDir::System is needed to list symlinks, including the dangling one that remains. Only
        // "dangling" may be left, so both live links went.
        QCOMPARE(QDir(sandbox.filePath("links")).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System),
                 QStringList{"dangling"});
        QVERIFY(QFileInfo(sandbox.filePath("links/dangling")).isSymLink());
        // The targets and everything nested in the linked folder must survive, so only the links
        // themselves were removed.
        QCOMPARE(readFile(sandbox.filePath("keep/file.txt")), QByteArray("precious"));
        QCOMPARE(readFile(sandbox.filePath("keep/folder/inner.txt")), QByteArray("precious too"));
        QCOMPARE(readFile(sandbox.filePath("keep/folder/sub/deeper.txt")), QByteArray("precious as well"));
    }

    // A folder named with a trailing slash is still deleted whole.
    void deletingAFolderWithATrailingSlash()
    {
        QVERIFY(writeFile(sandbox.filePath("slashed/inner/a.txt"), "a"));
        // The path handed to the page keeps its trailing "/", and file_path must echo it as given.
        const QString path = sandbox.filePath("slashed") + "/";
        service->fsItemsDelete("u", QVariantMap{{"d", path}});
        QCOMPARE(answers->latest("fsItemsDeleteFinish").value("d").toMap(),
                 (QVariantMap{{"file_path", path}, {"existed", true}, {"isDir", true}, {"isDeleted", true}}));
        QVERIFY(!QFileInfo::exists(sandbox.filePath("slashed")));
    }

    // A trailing "/" or "/." stays part of the path: it names a folder, so a
    // file so named is not there and stays; a folder so named goes whole.
    void trailingSeparatorsNameAFolder_data()
    {
        // Only the folder rows with "/." spellings are here. A folder with a trailing slash is
        // covered by deletingAFolderWithATrailingSlash.
        QTest::addColumn<bool>("folder");
        QTest::addColumn<QString>("spelling");
        QTest::newRow("file, trailing slash") << false << QStringLiteral("/");
        QTest::newRow("file, trailing slashes") << false << QStringLiteral("//");
        QTest::newRow("file, trailing dot") << false << QStringLiteral("/.");
        QTest::newRow("file, trailing dot and slash") << false << QStringLiteral("/./");
        QTest::newRow("folder, trailing dot") << true << QStringLiteral("/.");
        QTest::newRow("folder, trailing dot and slash") << true << QStringLiteral("/./");
    }

    void trailingSeparatorsNameAFolder()
    {
        QFETCH(bool, folder);
        QFETCH(QString, spelling);
        // Cleared for each row so a file or folder from an earlier row cannot remain.
        QDir(sandbox.filePath("named")).removeRecursively();
        const QString item = sandbox.filePath(folder ? "named/folder" : "named/notes.txt");
        // A folder row gets a nested file, so deleting it takes a recursive removal.
        QVERIFY(writeFile(folder ? item + "/inner/a.txt" : item, "kept unless named"));
        const QString path = item + spelling;

        service->fsItemsDelete("u", QVariantMap{{"k", path}});
        // A file named with a trailing separator answers only existed false, the same as a missing
        // path.
        const QVariantMap expected = folder
            ? QVariantMap{{"file_path", path}, {"existed", true}, {"isDir", true}, {"isDeleted", true}}
            : QVariantMap{{"file_path", path}, {"existed", false}};
        QCOMPARE(answers->latest("fsItemsDeleteFinish").value("k").toMap(), expected);
        // The item itself stays exactly when it is a file, and its bytes are then checked
        // unchanged.
        QCOMPARE(QFileInfo::exists(item), !folder);
        if (!folder)
            QCOMPARE(readFile(item), QByteArray("kept unless named"));
    }

    // In the shared temporary folder another user's file, folder and link
    // stay, and so does what lies behind a link of theirs on the way: the
    // delete answers "isDeleted" false. The user's own entries there go.
    void deletesLeaveAnotherUsersEntries_data()
    {
        // Each row names one entry below "deletes", says whether it answers as a folder and
        // whether it may go.
        QTest::addColumn<QString>("path"); // below the temporary folder
        QTest::addColumn<bool>("isDir");
        QTest::addColumn<bool>("deleted");
        QTest::newRow("own file") << "mine.txt" << false << true;
        // The user's folder holds a file of the other user, so the folder is refused as a whole.
        // Its own file inside still goes, as checked further down.
        QTest::newRow("own folder holding their file") << "mine" << true << false;
        QTest::newRow("their file") << "theirs.txt" << false << false;
        QTest::newRow("their folder") << "theirs" << true << false;
        QTest::newRow("their link to a folder") << "L" << true << false;
        // The path runs through the other user's link into room. The file behind it must stay.
        QTest::newRow("through their link") << "L/file.txt" << false << false;
    }

    void deletesLeaveAnotherUsersEntries()
    {
        QFETCH(QString, path);
        QFETCH(bool, isDir);
        QFETCH(bool, deleted);
        // Every row needs a second account to own entries, so without one the case is skipped.
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        // A folder outside the temporary folder, reachable only through the other user's link L.
        const QString room = sandbox.filePath("victim");
        QDir(room).removeRecursively();
        QVERIFY(writeFile(room + "/file.txt", "theirs to keep"));
        // A fresh folder below temp for each row, made writable by everyone like temp itself.
        const QString shared = temp + "/deletes";
        QDir(shared).removeRecursively();
        QVERIFY(plants::makeShared(shared));
        QVERIFY(writeFile(shared + "/mine.txt", "mine"));
        QVERIFY(writeFile(shared + "/mine/theirs.txt", "theirs"));
        QVERIFY(writeFile(shared + "/mine/own.txt", "mine"));
        // The user's own folder is opened to everyone, the way a folder in a shared place can hold
        // entries of other users.
        QCOMPARE(::chmod(QFile::encodeName(shared + "/mine").constData(), 0777), 0);
        QVERIFY(writeFile(shared + "/theirs.txt", "theirs"));
        QVERIFY(writeFile(shared + "/theirs/inner.txt", "theirs"));
        QVERIFY(QFile::link(room, shared + "/L"));
        // Hands these entries to the other user. "mine" and "mine/own.txt" stay the user's own.
        for (const char* theirs : {"mine/theirs.txt", "theirs.txt", "theirs", "theirs/inner.txt", "L"})
            QVERIFY(neighbour->own(shared + "/" + theirs));

        // Each refused delete logs a warning. ignoreMessage both silences it and makes the case
        // fail if it never comes. For "mine", the warning must name the other user's file that
        // blocked it.
        if (!deleted && path != "mine")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Delete of '.*' refused: "));
        if (path == "mine")
            QTest::ignoreMessage(QtWarningMsg, QRegularExpression("^Delete of '.*/mine' refused: .*/mine/theirs.txt belongs to another user"));
        const QString named = "deletes/" + path;
        // Every row names an entry that exists, so the answer always carries existed true and the
        // row's isDir.
        service->fsItemsDelete("u", QVariantMap{{"k", temp + "/" + named}});
        QCOMPARE(answers->latest("fsItemsDeleteFinish").value("k").toMap(),
                 (QVariantMap{{"file_path", temp + "/" + named}, {"existed", true}, {"isDir", isDir},
                              {"isDeleted", deleted}}));
        // The entry is gone exactly when isDeleted was answered true.
        QCOMPARE(QFileInfo::exists(temp + "/" + named), !deleted);
        // These hold for every row: the other user's files, the file behind their link, and the
        // link's target all stay as they were.
        QCOMPARE(readFile(room + "/file.txt"), QByteArray("theirs to keep"));
        QCOMPARE(readFile(shared + "/mine/theirs.txt"), QByteArray("theirs"));
        QCOMPARE(readFile(shared + "/theirs/inner.txt"), QByteArray("theirs"));
        QCOMPARE(QFile::symLinkTarget(shared + "/L"), room);
        if (path == "mine")
            QVERIFY(!QFileInfo::exists(shared + "/mine/own.txt"));
        // Cleared at the end so the next row starts from a new folder.
        QDir(shared).removeRecursively();
    }

    // A neighbour swaps the folders inside a folder of theirs for links to
    // the victim's folder and back, already while the delete starts: the
    // victim's files all stay.
    void deleteWhileFoldersAreSwapped_data()
    {
        // Eight identical rows repeat the same race, giving a narrow timing window several chances
        // to show.
        QTest::addColumn<int>("round");
        for (int round = 1; round <= 8; ++round)
            QTest::addRow("round %d", round) << round;
    }

    void deleteWhileFoldersAreSwapped()
    {
        QFETCH(int, round);
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        // room is the victim's folder, holding three files with the same text. At the end exactly
        // three files under it must still hold that text.
        const QString room = sandbox.filePath("swap-victim");
        QDir(room).removeRecursively();
        for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
            QVERIFY(writeFile(room + "/" + name, "the victim's"));
        const QString arena = sandbox.filePath(QStringLiteral("arena%1").arg(round));
        // The other user keeps swapping the folders inside arena for links to room and back, as
        // the comment above says. The numeric arguments are passed to FolderSwaps as they stand.
        FolderSwaps swaps(*neighbour, arena, room, 100, 1000000, 10000);
        QString why;
        // start reports in why the reason it could not begin, and the case stops with that text.
        QVERIFY2(swaps.start(&why), qPrintable(why));
        // The delete runs while the swaps go on. They stop only after it has returned.
        service->fsItemsDelete("u", QVariantMap{{"k", arena}});
        swaps.stop();
        QVERIFY(answers->latestIs("fsItemsDeleteFinish"));
        // Three files still holding the victim's text means none were removed through a swapped-in
        // link.
        QCOMPARE(filesHolding(room, "the victim's").size(), 3);
        QDir(arena).removeRecursively();
    }

    // ---------------------------------------------------------------- copy

    void badCopyArgumentsAre606_data()
    {
        // Each row breaks one argument: no "from", no "to", a location other than local or
        // temporary, or a type other than normal or temporary.
        QTest::addColumn<QVariantMap>("request");
        const QString from = sandbox.filePath("src.txt");
        QTest::newRow("empty from") << QVariantMap{{"to", "a.txt"}, {"location", "local"}};
        QTest::newRow("empty to") << QVariantMap{{"from", from}, {"location", "local"}};
        QTest::newRow("unknown location") << QVariantMap{{"from", from}, {"to", "a.txt"}, {"location", "remote"}};
        QTest::newRow("unknown type") << QVariantMap{{"from", from}, {"to", "a.txt"}, {"location", "local"}, {"type", "big"}};
    }

    void badCopyArgumentsAre606()
    {
        QFETCH(QVariantMap, request);
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "source"));
        // The result is exactly {"code": 606}, with none of the success keys. contents must stay
        // empty, which relies on cleanup having emptied it.
        QCOMPARE(copyOne(request), (QVariantMap{{"code", 606}}));
        QVERIFY(QDir(contents).isEmpty());
    }

    void copyIntoContentsAndTemporary_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("type");
        QTest::addColumn<QString>("where");
        // "local" and "normal" are accepted in any case. A request with neither key lands in the
        // temporary folder.
        QTest::newRow("local normal") << "local" << "normal" << "contents";
        QTest::newRow("LOCAL NORMAL") << "LOCAL" << "NORMAL" << "contents";
        QTest::newRow("temporary by default") << QString() << QString() << "temporary";
        QTest::newRow("temporary temporary") << "temporary" << "temporary" << "temporary";
        QTest::newRow("temporary TEMPORARY, kept") << "temporary" << "TEMPORARY" << "temporary";
    }

    void copyIntoContentsAndTemporary()
    {
        QFETCH(QString, location);
        QFETCH(QString, type);
        QFETCH(QString, where);
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "source bytes"));
        QVariantMap request{{"from", sandbox.filePath("src.txt")}, {"to", "deep/er/copy.txt"}};
        // A null QString row leaves the key out of the request entirely, which tests the defaults,
        // not an empty value.
        if (!location.isNull())
            request.insert("location", location);
        if (!type.isNull())
            request.insert("type", type);
        const QVariantMap result = copyOne(request);
        // Code 0 is success. The missing folders "deep/er" are made along the way.
        QCOMPARE(result.value("code").toInt(), 0);
        const QString base = where == "contents" ? contents : temp;
        const QString folder = base + "/deep/er";
        const QString expected = QDir(folder).absoluteFilePath("copy.txt");
        // filepath and filedir are absolute. filename is the last part only, and size is the 12
        // bytes of "source bytes".
        QCOMPARE(result.value("filepath").toString(), expected);
        QCOMPARE(result.value("filename").toString(), QStringLiteral("copy.txt"));
        QCOMPARE(result.value("filedir").toString(), QDir(folder).absolutePath());
        QCOMPARE(result.value("size").toLongLong(), 12LL);
        QCOMPARE(readFile(expected), QByteArray("source bytes"));
        // Only the file is removed, so "deep/er" stays for the next row to reuse.
        QFile::remove(expected);
    }

    // A page that copies a page and its media side by side, one of each
    // type, finds them in one folder.
    void pageCopiesOfBothTypesShareTheirFolder()
    {
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "side by side"));
        const QString from = sandbox.filePath("src.txt");
        // Neither request names a location, so both go to the temporary folder even though their
        // types differ.
        service->fsItemsCopy("u", QVariantMap{
            {"page", QVariantMap{{"from", from}, {"to", "lesson/page.html"}, {"type", "normal"}}},
            {"media", QVariantMap{{"from", from}, {"to", "lesson/clip.mp3"}, {"type", "temporary"}}}});
        const QVariantMap answer = answers->latest("fsItemsCopyFinish");
        const QVariantMap page = answer.value("page").toMap();
        const QVariantMap media = answer.value("media").toMap();
        QCOMPARE(page.value("code").toInt(), 0);
        QCOMPARE(media.value("code").toInt(), 0);
        // The page copy, of type normal, lands in "lesson" under temp just as the media copy does,
        // so the page finds its media beside it.
        QCOMPARE(page.value("filedir").toString(), QDir(temp + "/lesson").absolutePath());
        QCOMPARE(media.value("filedir").toString(), page.value("filedir").toString());
        QCOMPARE(readFile(media.value("filepath").toString()), QByteArray("side by side"));
        QDir(temp + "/lesson").removeRecursively();
    }

    // What the copy makes in the shared temporary folder only its user may
    // read, whatever the umask: the copy (for an encrypted package, a
    // decrypted member) 0600, a folder on the way 0700.
    void newCopiesInTheTemporaryFolderArePrivate_data()
    {
        QTest::addColumn<QString>("type");
        QTest::newRow("normal") << "normal";
        QTest::newRow("temporary") << "temporary";
    }

    void newCopiesInTheTemporaryFolderArePrivate()
    {
        QFETCH(QString, type);
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "secret"));
        QDir(temp + "/private").removeRecursively();
        // A umask of 0 removes any mask, so 0600 and 0700 can only come from modes the copy sets
        // itself. The umask is process-wide and is put back right after the copy, before any
        // compare.
        const mode_t previous = ::umask(0);
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", "private/copy.txt"}, {"type", type}});
        ::umask(previous);
        QCOMPARE(result.value("code").toInt(), 0);
        // modeOf uses lstat, so these are the modes of the file and folder themselves.
        QCOMPARE(modeOf(temp + "/private/copy.txt"), 0600);
        QCOMPARE(modeOf(temp + "/private"), 0700);
        QCOMPARE(readFile(temp + "/private/copy.txt"), QByteArray("secret"));
        QDir(temp + "/private").removeRecursively();
    }

    // What another user planted in the shared temporary folder is never
    // written, nor written through: the copy answers 605 and everything
    // stays as it was. Likewise a file with a second name (which may be a
    // file of the user's elsewhere) and a pipe.
    void plantedTargetsInTheTemporaryFolderAre605_data()
    {
        // foreign marks the rows whose planted entry is handed to the other user. The hard-link
        // and pipe rows stay the user's own and run without a second account.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("to");
        QTest::addColumn<bool>("foreign");
        QTest::newRow("another user's file") << "file" << "planted.txt" << true;
        QTest::newRow("another user's link to a file") << "link" << "planted.txt" << true;
        QTest::newRow("another user's link to nowhere") << "dangling" << "planted.txt" << true;
        QTest::newRow("another user's link on the way") << "folder link" << "planted/copy.txt" << true;
        QTest::newRow("a second name of a file") << "hard link" << "planted.txt" << false;
        QTest::newRow("a pipe") << "pipe" << "planted.txt" << false;
    }

    void plantedTargetsInTheTemporaryFolderAre605()
    {
        QFETCH(QString, kind);
        QFETCH(QString, to);
        QFETCH(bool, foreign);
        if (foreign && !neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        // Read before the copy, to check afterwards that the planted entry still belongs to the
        // other user.
        const uid_t otherUser = neighbour->uid();
        // room plays the other user's own folder. Every planted link leads into it, so a write
        // through a link would show there.
        const QString room = sandbox.filePath("victim");
        QDir(room).removeRecursively();
        QVERIFY(writeFile(room + "/file.txt", "theirs"));
        // The "folder link" row plants a link named "planted", so the target "planted/copy.txt"
        // passes through it. Every other row plants "planted.txt".
        const QString planted = temp + "/planted" + (kind == "folder link" ? "" : ".txt");
        const QByteArray plantedName = QFile::encodeName(planted);
        // Removes what an earlier row left under the same name.
        QFile::remove(planted);
        if (kind == "file") {
            QVERIFY(writeFile(planted, "theirs"));
            // The planted file is made writable by everyone, so only its owner, not its
            // permissions, can stop the copy.
            QCOMPARE(::chmod(plantedName.constData(), 0666), 0);
        } else if (kind == "link") {
            QVERIFY(QFile::link(room + "/file.txt", planted));
        } else if (kind == "dangling") {
            QVERIFY(QFile::link(room + "/made.txt", planted));
        } else if (kind == "folder link") {
            QVERIFY(QFile::link(room, planted));
        } else if (kind == "hard link") {
            // A second name for room's file, owned by the user. Writing through it would change
            // that file.
            QCOMPARE(::link(QFile::encodeName(room + "/file.txt").constData(), plantedName.constData()), 0);
        } else {
            // A pipe writable by everyone. Opening it for writing could block or feed a reader
            // instead of making a file.
            QVERIFY(plants::makeNode("fifo", planted, 0666));
        }
        if (foreign)
            QVERIFY(neighbour->own(planted));

        QVERIFY(writeFile(sandbox.filePath("src.txt"), "the decrypted member"));
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", to}, {"type", "temporary"}});
        // The result is exactly {"code": 605}, with no file details.
        QCOMPARE(result, (QVariantMap{{"code", 605}}));

        // room keeps just its one file with its old bytes. Neither the dangling row's "made.txt"
        // nor the folder-link row's "copy.txt" was created there.
        QCOMPARE(readFile(room + "/file.txt"), QByteArray("theirs"));
        QCOMPARE(QDir(room).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{"file.txt"});
        struct stat after;
        // The planted entry is still there. For foreign rows it also still has the other user as
        // owner.
        QCOMPARE(::lstat(plantedName.constData(), &after), 0);
        if (foreign)
            QCOMPARE(after.st_uid, otherUser);
        if (kind == "file")
            QCOMPARE(readFile(planted), QByteArray("theirs"));
        QFile::remove(planted);
    }

    // The user's own files and links in the temporary folder are used as
    // any path the page names: an earlier copy is overwritten (cut to the
    // new length), a link is followed.
    void ownTargetsInTheTemporaryFolderAreUsed_data()
    {
        // written is where the copy's bytes must end up, relative to the sandbox. For link rows
        // that is the link's target, not the link.
        QTest::addColumn<QString>("kind");
        QTest::addColumn<QString>("to");
        QTest::addColumn<QString>("written"); // where the bytes land, below the sandbox
        QTest::newRow("an earlier copy") << "file" << "own.txt" << "tmp/own.txt";
        // The copy is sent through a link of the user's own to room's file, which must end up
        // holding the new bytes.
        QTest::newRow("a link to a file") << "link" << "own.txt" << "mine/file.txt";
        // A dangling link of the user's own is followed, so the copy creates "made.txt" in room.
        QTest::newRow("a link to nowhere") << "dangling" << "own.txt" << "mine/made.txt";
        QTest::newRow("a link on the way") << "folder link" << "own/copy.txt" << "mine/copy.txt";
    }

    void ownTargetsInTheTemporaryFolderAreUsed()
    {
        QFETCH(QString, kind);
        QFETCH(QString, to);
        QFETCH(QString, written);
        const QString room = sandbox.filePath("mine");
        QDir(room).removeRecursively();
        QVERIFY(writeFile(room + "/file.txt", "an older and longer copy"));
        // The folder-link row plants "own" without ".txt", so the target "own/copy.txt" leads into
        // room.
        const QString own = temp + "/own" + (kind == "folder link" ? "" : ".txt");
        QFile::remove(own);
        if (kind == "file")
            QVERIFY(writeFile(own, "an older and longer copy"));
        else if (kind == "link")
            QVERIFY(QFile::link(room + "/file.txt", own));
        else if (kind == "dangling")
            QVERIFY(QFile::link(room + "/made.txt", own));
        else
            QVERIFY(QFile::link(room, own));

        QVERIFY(writeFile(sandbox.filePath("src.txt"), "new copy"));
        // No location is given, so the copy goes to the temporary folder by default.
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", to}});
        QCOMPARE(result.value("code").toInt(), 0);
        // filepath is the name under temp the page asked for, not where a link led. size is the 8
        // bytes of "new copy".
        QCOMPARE(result.value("filepath").toString(), QDir(temp).absoluteFilePath(to));
        QCOMPARE(result.value("size").toLongLong(), 8LL);
        QCOMPARE(readFile(sandbox.filePath(written)), QByteArray("new copy"));
        QFile::remove(own);
    }

    void copyToAnAbsoluteTarget()
    {
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "abs"));
        // An absolute target goes exactly where it names, outside contents, and the missing
        // "elsewhere" folder is made on the way.
        const QString target = sandbox.filePath("elsewhere/abs.txt");
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", target}, {"location", "local"}});
        QCOMPARE(result.value("code").toInt(), 0);
        QCOMPARE(readFile(target), QByteArray("abs"));
    }

    // The page's copies for the temporary location that land in the
    // temporary folder are the user's alone; a copy the page sends
    // elsewhere by an absolute name (say into the home folder) gets the
    // mode any new file gets there: 0666 less the umask.
    void copyModesFollowWhereTheCopyLands_data()
    {
        // In the "to" column, "<home>" and "<temp>" are replaced with real folders before the
        // copy.
        QTest::addColumn<QString>("to");       // "<home>" and "<temp>" stand for the folders
        QTest::addColumn<QString>("location");
        QTest::addColumn<int>("umask");
        QTest::addColumn<int>("mode");
        // Outside the temporary folder a new file gets 0666 less the umask: 022 gives 0644 and 002
        // gives 0664.
        QTest::newRow("home, umask 022") << "<home>/abs.txt" << "temporary" << 022 << 0644;
        QTest::newRow("home, umask 002") << "<home>/abs.txt" << "temporary" << 002 << 0664;
        QTest::newRow("home, local") << "<home>/abs.txt" << "local" << 002 << 0664;
        QTest::newRow("home, below a new folder") << "<home>/new/abs.txt" << "temporary" << 022 << 0644;
        // Under temp, 0600 is expected even with umask 002, so the mode does not follow the umask
        // there.
        QTest::newRow("temporary, relative") << "lesson/rel.txt" << "temporary" << 002 << 0600;
        QTest::newRow("temporary, absolute") << "<temp>/lesson/abs.txt" << "temporary" << 002 << 0600;
        // temp is the sandbox's "tmp" folder, so "../home" climbs out into the sandbox's "home".
        // That copy lands outside the temporary folder and gets 0644 under umask 022.
        QTest::newRow("temporary, climbing out") << "../home/out.txt" << "temporary" << 022 << 0644;
        QTest::newRow("contents, relative") << "rel.txt" << "local" << 022 << 0644;
    }

    void copyModesFollowWhereTheCopyLands()
    {
        QFETCH(QString, to);
        QFETCH(QString, location);
        QFETCH(int, umask);
        QFETCH(int, mode);
        const QString home = sandbox.filePath("home");
        // home is rebuilt for each row, so each copy makes a new file and does not reuse one from
        // an earlier row.
        QDir(home).removeRecursively();
        QVERIFY(QDir().mkpath(home));
        QDir(temp + "/lesson").removeRecursively();
        to.replace("<home>", home).replace("<temp>", temp);
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "mode"));
        // The row's umask is in force only for the copy and is put back before any compare.
        const mode_t previous = ::umask(mode_t(umask));
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", to}, {"location", location}});
        ::umask(previous);
        QCOMPARE(result.value("code").toInt(), 0);
        // The mode is read from the file the service reports, wherever "to" led.
        QCOMPARE(modeOf(result.value("filepath").toString()), mode);
        QFile::remove(result.value("filepath").toString());
        QDir(temp + "/lesson").removeRecursively();
    }

    void unreadableSourceLeavesTheTargetAlone()
    {
        // The learner's file already holds the target name. A copy from a missing source must
        // answer 605 without truncating or replacing it.
        const QString target = contents + "/kept.txt";
        QVERIFY(writeFile(target, "learner's work"));
        const QVariantMap result = copyOne({{"from", sandbox.filePath("no-such-file")}, {"to", "kept.txt"}, {"location", "local"}});
        QCOMPARE(result, (QVariantMap{{"code", 605}}));
        QCOMPARE(readFile(target), QByteArray("learner's work"));
    }

    void copyOntoItselfKeepsTheFile_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<bool>("throughLink");
        QTest::newRow("same name") << "local" << false;
        QTest::newRow("through a link") << "local" << true;
        QTest::newRow("temporary, same name") << "temporary" << false;
        QTest::newRow("temporary, through a link") << "temporary" << true;
    }

    void copyOntoItselfKeepsTheFile()
    {
        QFETCH(QString, location);
        QFETCH(bool, throughLink);
        // A relative "self.txt" resolves to this same file: under contents for local and under
        // temp for temporary.
        const QString file = (location == "local" ? contents : temp) + "/self.txt";
        QVERIFY(writeFile(file, "do not truncate me"));
        QString from = file;
        if (throughLink) {
            // From a link in the sandbox the source name differs from the target, but both lead to
            // the same file.
            from = sandbox.filePath("self-link.txt");
            // Removes the link an earlier row made, since QFile::link fails when the name exists.
            QFile::remove(from);
            QVERIFY(QFile::link(file, from));
        }
        const QVariantMap result = copyOne({{"from", from}, {"to", "self.txt"}, {"location", location}});
        // Copying a file onto itself answers 605, and its bytes stay whole.
        QCOMPARE(result.value("code").toInt(), 605);
        QCOMPARE(readFile(file), QByteArray("do not truncate me"));
        QFile::remove(file);
    }

    void archivePathLackingFromArchiveIs605EvenWithDiskFile()
    {
        // A disk file at the same address must not be taken instead.
        QVERIFY(writeFile(wrapperRoot + "missing.txt", "disk file"));
        // The author learns which member the package lacks.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression(QStringLiteral("^The archive does not hold a path the page asked for: %1$")
                                                                  .arg(QRegularExpression::escape(QString(wrapperRoot + "missing.txt").mid(1)))));
        // Only the archive is consulted for paths under the wrapper root, so the disk file made
        // there is not used.
        const QVariantMap result = copyOne({{"from", wrapperRoot + "missing.txt"}, {"to", "m.txt"}, {"location", "local"}});
        QCOMPARE(result.value("code").toInt(), 605);
        // No target file is made when the member is missing.
        QVERIFY(!QFileInfo::exists(contents + "/m.txt"));
        // Removes the disk folder, so the wrapper root again names no folder that exists.
        QDir(sandbox.filePath("wrapper")).removeRecursively();
    }

    void copyFromTheArchive()
    {
        // The member named by the page's absolute path is read from the archive and copied into
        // contents.
        const QVariantMap result = copyOne({{"from", wrapperRoot + "index.html"}, {"to", "index.html"}, {"location", "local"}});
        QCOMPARE(result.value("code").toInt(), 0);
        QCOMPARE(readFile(contents + "/index.html"), QByteArray("<html>index</html>"));
    }

    void archiveFailuresAre605AndNeverEscape_data()
    {
        QTest::addColumn<bool>("failOnOpen");
        QTest::newRow("member cannot be opened") << true;
        QTest::newRow("member fails while read") << false;
    }

    void archiveFailuresAre605AndNeverEscape()
    {
        QFETCH(bool, failOnOpen);
        // The member name as the archive keys it, without the leading "/".
        const QString member = wrapperRoot.mid(1) + "index.html";
        (failOnOpen ? archive->throwOnOpen : archive->failOnRead) << member;
        QVariantMap result;
        int code = -1;
        try {
            // Calls copyFile directly and asks for a normal copy into contents.
            code = service->copyFile("k", wrapperRoot + "index.html", "broken.html", "local", "normal", result, true);
        } catch (...) {
            QFAIL("an exception left copyFile");
        }
        QCOMPARE(code, 605);
        // On failure the result map stays empty, and no partial target is left behind.
        QVERIFY(result.isEmpty());
        QVERIFY(!QFileInfo::exists(contents + "/broken.html"));
    }

    void flushErrorsAre605()
    {
        // The destination accepts at most 10 bytes; the copy is buffered, so
        // the failure shows only when the file is flushed and closed.
        QVERIFY(writeFile(sandbox.filePath("src.txt"), QByteArray(100, 's')));
        struct rlimit previous;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        struct rlimit limited = previous;
        // Only the soft limit changes. Exceeding it raises SIGXFSZ, which ends the process by
        // default.
        limited.rlim_cur = 10;
        // With SIGXFSZ ignored, a write past the limit fails with an error instead of killing the
        // test.
        auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);
        QVariantMap result;
        const int code = service->copyFile("k", sandbox.filePath("src.txt"), "full.txt", "local", "normal", result, true);
        // The limit is restored before the handler, so at no point is the low limit in force with
        // the default, fatal action. Both settings are process-wide.
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        QCOMPARE(code, 605);
        QVERIFY(result.isEmpty());
        // Even when the failure shows only at close, the partly written file is not left in
        // contents.
        QVERIFY(!QFileInfo::exists(contents + "/full.txt"));
    }

    // A source that is no regular file is refused before anything is read
    // from it or written: a device or a pipe never ends, and opening a pipe
    // without writer would block. The copy runs on a thread of its own so
    // that a hang fails the test instead of stopping it.
    void nonRegularSourcesAre605_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("device") << "device";
        QTest::newRow("pipe") << "pipe";
        QTest::newRow("link to a device") << "link";
        QTest::newRow("socket") << "socket";
    }

    void nonRegularSourcesAre605()
    {
        QFETCH(QString, kind);
        const QString room = sandbox.filePath("specials");
        QDir(room).removeRecursively();
        QDir().mkpath(room);
        QString source;
        int socketHandle = -1;
        if (kind == "device") {
            // /dev/zero never ends, so reading it to the end would run forever.
            source = "/dev/zero";
        } else if (kind == "pipe") {
            source = room + "/pipe";
            // A pipe with no writer, so opening it for reading would wait for one.
            QVERIFY(plants::makeNode("fifo", source));
        } else if (kind == "link") {
            source = room + "/zero";
            // The link leads to a device, so what matters is the kind of file at the end of the
            // link, not the link itself.
            QVERIFY(QFile::link("/dev/zero", source));
        } else {
            source = room + "/socket";
            // Binding a Unix socket to a path makes a socket file there. It is listened on so the
            // path stays live for the copy.
            socketHandle = ::socket(AF_UNIX, SOCK_STREAM, 0);
            QVERIFY(socketHandle >= 0);
            // Zero-initialising the address guarantees the name copied in is followed by a
            // terminating zero, which the size check above leaves room for.
            sockaddr_un address{};
            address.sun_family = AF_UNIX;
            const QByteArray name = QFile::encodeName(source);
            QVERIFY(size_t(name.size()) < sizeof(address.sun_path));
            std::memcpy(address.sun_path, name.constData(), size_t(name.size()));
            QCOMPARE(::bind(socketHandle, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
            QCOMPARE(::listen(socketHandle, 1), 0);
        }

        // Should the copy run anyway, the file-size limit ends it before it
        // fills the disk.
        struct rlimit previous;
        QCOMPARE(getrlimit(RLIMIT_FSIZE, &previous), 0);
        struct rlimit limited = previous;
        // 1 << 24 is 16,777,216 bytes, enough to end a runaway copy long before the disk fills.
        limited.rlim_cur = 1 << 24;
        auto previousHandler = std::signal(SIGXFSZ, SIG_IGN);
        QCOMPARE(setrlimit(RLIMIT_FSIZE, &limited), 0);

        QVariantMap result;
        int code = -1;
        qint64 written = -1;
        // The lambda captures by reference. code, result and written are read only after
        // waitForFinished.
        QFuture<void> copy = QtConcurrent::run([&] {
            // Both readings are taken on the pool thread that runs the copy, so written counts
            // only that thread's writes. 0 means the copy wrote nothing at all.
            const qint64 before = bytesWrittenByThisThread();
            code = service->copyFile("k", source, "special.bin", "local", "normal", result, true);
            written = bytesWrittenByThisThread() - before;
        });
        // Waits up to 20 seconds while still processing events.
        const bool ended = QTest::qWaitFor([&] { return copy.isFinished(); }, 20000);
        if (!ended && kind == "pipe") {
            // Lets a blocked opening go on: a writer comes and leaves at once.
            const int writer = ::open(QFile::encodeName(source).constData(), O_WRONLY | O_NONBLOCK);
            if (writer >= 0)
                ::close(writer);
        }
        // The copy must end before the limits are restored and before the locals it captured go
        // out of scope.
        copy.waitForFinished();
        setrlimit(RLIMIT_FSIZE, &previous);
        std::signal(SIGXFSZ, previousHandler);
        if (socketHandle >= 0)
            ::close(socketHandle);

        // Checked only after the limit, handler and socket are restored, so a hang still leaves
        // the process as it was.
        QVERIFY2(ended, "the copy did not end");
        QCOMPARE(code, 605);
        QVERIFY(result.isEmpty());
        // Nothing was written at all, so the source was refused before any writing began.
        QCOMPARE(written, qint64(0));
        QVERIFY(!QFileInfo::exists(contents + "/special.bin"));
    }

    // A link to a regular file is copied as that file.
    void linkToAFileIsCopied()
    {
        QVERIFY(writeFile(sandbox.filePath("linked/real.txt"), "through the link"));
        // alias is a symlink to real.txt in the same folder.
        QVERIFY(QFile::link(sandbox.filePath("linked/real.txt"), sandbox.filePath("linked/alias")));
        // The result must hold real.txt's bytes, not a link.
        const QVariantMap result = copyOne({{"from", sandbox.filePath("linked/alias")}, {"to", "alias.txt"}, {"location", "local"}});
        QCOMPARE(result.value("code").toInt(), 0);
        QCOMPARE(readFile(contents + "/alias.txt"), QByteArray("through the link"));
    }

    void devicesAreNeverTargets()
    {
        // A node like /dev/null's, in a folder of the test's own.
        const QString node = sandbox.filePath("nodes/null");
        QVERIFY(QDir().mkpath(sandbox.filePath("nodes")));
        // Making a device node needs root, so elsewhere the case is skipped.
        if (!plants::makeNode("device", node, 0666))
            QSKIP("making a device node takes root");
        // A description of the node taken before the copy. It must read the same afterwards.
        const QByteArray before = plants::describe(node);
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "x"));
        // The node is named by its absolute path as a temporary copy's target.
        const QVariantMap result = copyOne({{"from", sandbox.filePath("src.txt")}, {"to", node}, {"type", "temporary"}});
        QCOMPARE(result.value("code").toInt(), 605);
        // After the refused copy the node is still a device, and its description is unchanged.
        QVERIFY(plants::isNode("device", node));
        QCOMPARE(plants::describe(node), before);
    }

    // ---------------------------------------------------------------- cache

    // The kelzip handler's copies of media members: in the program's own
    // folder, made once and then taken from the cache.
    void mediaCopiesComeFromTheCacheWhileTheyExist()
    {
        // key is the absolute path the page uses, and member is the same path without the leading
        // "/", as the archive names it.
        const QString key = wrapperRoot + "media/clip.mp3";
        const QString member = key.mid(1);
        QVariantMap first;
        // The first copy reads the member, so opened becomes 1. It lands in CopyFolder's folder
        // with all 3,000,000 bytes.
        QCOMPARE(service->copyArchiveMember(key, member, "copy-one", "temporary", "temporary", first, false), 0);
        const QString path = first.value("filepath").toString();
        QCOMPARE(QFileInfo(path).size(), qint64(3000000));
        QCOMPARE(QFileInfo(path).absolutePath(), Singleton<CopyFolder>::instance()->path());
        QCOMPARE(archive->opened, 1);

        QVariantMap second;
        // A second request for the same member under another name returns the first copy's path.
        // opened stays 1, so the archive was not read again.
        QCOMPARE(service->copyArchiveMember(key, member, "copy-two", "temporary", "temporary", second, false), 0);
        QCOMPARE(second.value("filepath").toString(), path);
        QCOMPARE(second.value("filename").toString(), path); // the full name the copy was made under
        QCOMPARE(archive->opened, 1);

        // Deleted behind the cache's back: made again.
        QVERIFY(QFile::remove(path));
        QVariantMap third;
        QCOMPARE(service->copyArchiveMember(key, member, "copy-three", "temporary", "temporary", third, false), 0);
        const QString again = third.value("filepath").toString();
        QVERIFY(again.endsWith("copy-three"));
        QCOMPARE(QFileInfo(again).size(), qint64(3000000));
        QCOMPARE(archive->opened, 2);

        // A forced copy replaces the cached one, which leaves the disk.
        QVariantMap forced;
        // The last argument true forces a new copy. The earlier copy from the cache is removed
        // from disk.
        QCOMPARE(service->copyArchiveMember(key, member, "copy-four", "temporary", "temporary", forced, true), 0);
        QVERIFY(!QFileInfo::exists(again));
        const QString last = forced.value("filepath").toString();
        QVERIFY(QFileInfo::exists(last));

        // Self-deleting copies go with the service object.
        delete answers;
        answers = nullptr;
        delete service;
        service = nullptr;
        QVERIFY(!QFileInfo::exists(last));
        service = new JSInterface(archive);
        answers = new PageAnswers(*service);
    }

    void temporaryTypeInOtherCaseIsCachedButKept()
    {
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "kept"));
        QVariantMap result;
        // The type "TEMPORARY" is given in upper case, and the copy is made in the temporary
        // folder.
        QCOMPARE(service->copyFile("k", sandbox.filePath("src.txt"), "upper.txt", "TEMPORARY", "TEMPORARY", result, false), 0);
        const QString path = result.value("filepath").toString();
        QVariantMap cached;
        // The source changes and the target name differs, yet the second copy returns the first
        // path, so it came from the cache without reading the source again.
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "changed"));
        QCOMPARE(service->copyFile("k", sandbox.filePath("src.txt"), "other.txt", "temporary", "TEMPORARY", cached, false), 0);
        QCOMPARE(cached.value("filepath").toString(), path);
        delete answers;
        answers = nullptr;
        // Unlike the archive-member copies above, this copy stays on disk after the service is
        // deleted, still holding its first bytes.
        delete service;
        service = nullptr;
        QCOMPARE(readFile(path), QByteArray("kept"));
        // The service no longer removes this file, so the case removes it itself.
        QFile::remove(path);
        service = new JSInterface(archive);
        answers = new PageAnswers(*service);
    }

    void archiveMemberIsCopiedFromTheArchive()
    {
        // A disk file with the member's name must not be what is copied.
        QVERIFY(writeFile(sandbox.filePath("other/clip.mp3"), "disk file"));
        QVariantMap result;
        // The copy holds the archive member's bytes, not the disk file's.
        QCOMPARE(service->copyArchiveMember("/other/clip.mp3", "other/clip.mp3", "member", "temporary",
                                           "temporary", result, false), 0);
        QCOMPARE(readFile(result.value("filepath").toString()), QByteArray("member of the archive"));
        QVariantMap missing;
        // A member the archive lacks answers 605.
        QCOMPARE(service->copyArchiveMember("/none.mp3", "none.mp3", "none", "temporary", "temporary",
                                            missing, false), 605);
    }

    void batchWithOneFailingKeyGoesOn()
    {
        QVERIFY(writeFile(sandbox.filePath("src.txt"), "ok"));
        // Key "a" has a missing source and key "b" a good one. Both go in one request.
        service->fsItemsCopy("u9", QVariantMap{
            {"a", QVariantMap{{"from", sandbox.filePath("missing")}, {"to", "a.txt"}, {"location", "local"}}},
            {"b", QVariantMap{{"from", sandbox.filePath("src.txt")}, {"to", "b.txt"}, {"location", "local"}}}});
        QVERIFY(answers->latestIs("fsItemsCopyFinish"));
        const QVariantMap answer = answers->maps.last();
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("u9"));
        // The failing key answers 605, and the other still copies and answers 0 in the same
        // answer.
        QCOMPARE(answer.value("a").toMap().value("code").toInt(), 605);
        QCOMPARE(answer.value("b").toMap().value("code").toInt(), 0);
        QCOMPARE(readFile(contents + "/b.txt"), QByteArray("ok"));
    }

    // ---------------------------------------------------------------- locations

    void contentsRootPath()
    {
        // The answer holds the uuid and the five paths set in initTestCase under their page names.
        // contents_root_path is the sandbox's contents folder.
        service->fsContentsRootPath("r");
        QVERIFY(answers->latestIs("fsContentsRootPathFinish"));
        QCOMPARE(answers->maps.last(),
                 (QVariantMap{{"uuid", "r"},
                              {"home_path", "/home/learner"},
                              {"download_path", "/home/learner/Downloads"},
                              {"contents_root_path", contents},
                              {"wrapper_access_path", "/wrapper/wrapper/"},
                              {"documents_path", "/home/learner/Documents"}}));
    }

    void openChoosesArchiveOrDisk()
    {
        QVERIFY(writeFile(sandbox.filePath("disk.txt"), "disk"));
        // The caller owns the device open returns, and unique_ptr frees it. A path outside the
        // wrapper root is read from disk.
        std::unique_ptr<QIODevice> disk(service->open(sandbox.filePath("disk.txt")));
        QVERIFY(disk);
        QCOMPARE(disk->readAll(), QByteArray("disk"));
        // A path under the wrapper root is read from the archive.
        std::unique_ptr<QIODevice> member(service->open(wrapperRoot + "index.html"));
        QVERIFY(member);
        QCOMPARE(member->readAll(), QByteArray("<html>index</html>"));
        // A path missing from the archive and one missing on disk both give null.
        QVERIFY(!service->open(wrapperRoot + "nothing.html"));
        QVERIFY(!service->open(sandbox.filePath("nothing.txt")));
        // The sandbox folder exists yet gives null, because open returns files only.
        QVERIFY(!service->open(sandbox.path())); // a folder is no file
    }
};

// Runs the fixture with a QCoreApplication and no GUI. The moc file is included because the
// Q_OBJECT class is declared in this source file.
QTEST_GUILESS_MAIN(TestFileServices)
#include "tst_fileservices.moc"
