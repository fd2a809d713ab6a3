// Removals and folder openings through the door: what a removal takes (a
// link only ever as a link), what it leaves of another user's where others
// may write, deep trees, folders swapped for links by a neighbour while
// the removal runs, and the folders openFolder() makes or refuses.

#include "tests/support/FolderSwaps.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"
#include "zipio/FileDoor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

using FileDoor::Refusal;

Q_DECLARE_METATYPE(FileDoor::Refusal)

namespace {

const QByteArray kept = "the victim's";

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

bool exists(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0;
}

// `levels` folders "d" nested in `folder`, a file at the bottom; made
// relative to descriptors, since the whole path may exceed PATH_MAX.
bool makeDeepTree(const QString& folder, int levels)
{
    int current = ::open(QFile::encodeName(folder).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    for (int level = 0; current >= 0 && level < levels; ++level) {
        const int next = ::mkdirat(current, "d", 0700) == 0
                             ? ::openat(current, "d", O_RDONLY | O_DIRECTORY | O_CLOEXEC)
                             : -1;
        ::close(current);
        current = next;
    }
    if (current < 0)
        return false;
    const int file = ::openat(current, "bottom.txt", O_WRONLY | O_CREAT | O_CLOEXEC, 0600);
    ::close(current);
    return file >= 0 && ::close(file) == 0;
}

} // namespace

class TestFileDoorRemoval : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir sandbox;
    QString base;
    // What links lead to: it must never lose a file.
    QString victim;
    std::unique_ptr<NeighbourUser> neighbour;
    int counter = 0;

    QString newRoom()
    {
        const QString room = base + QStringLiteral("/room%1").arg(++counter);
        QDir().mkpath(room);
        return room;
    }

    void checkVictim()
    {
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"a.txt", "b.txt", "sub"}));
        QCOMPARE(readFile(victim + "/a.txt"), kept);
        QCOMPARE(readFile(victim + "/b.txt"), kept);
        QCOMPARE(readFile(victim + "/sub/c.txt"), kept);
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        base = sandbox.path();
        victim = base + "/victim";
        QVERIFY(writeFile(victim + "/a.txt", kept));
        QVERIFY(writeFile(victim + "/b.txt", kept));
        QVERIFY(writeFile(victim + "/sub/c.txt", kept));
        QCOMPARE(::chmod(QFile::encodeName(victim).constData(), 0700), 0);
        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        // The neighbour's leftovers go with the sandbox.
        neighbour.reset();
    }

    // The user's own things go whole; a link goes as a link, and what it
    // leads to stays, however deep it lies in what is removed.
    void removesWhatIsThere_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::addColumn<bool>("removed");
        QTest::newRow("file") << "file" << true;
        QTest::newRow("empty folder") << "empty folder" << true;
        QTest::newRow("folder with links, hidden files and a FIFO") << "tree" << true;
        QTest::newRow("link to a file") << "link to file" << true;
        QTest::newRow("link to a folder") << "link to folder" << true;
        QTest::newRow("dangling link") << "dangling link" << true;
        QTest::newRow("FIFO") << "fifo" << true;
        QTest::newRow("folder 250 deep") << "deep 250" << true;
        // Below the bound nothing is descended into: the bottom stays.
        QTest::newRow("folder 300 deep") << "deep 300" << false;
        QTest::newRow("nothing") << "missing" << false;
    }

    void removesWhatIsThere()
    {
        QFETCH(QString, kind);
        QFETCH(bool, removed);
        const QString room = newRoom();
        const QString item = room + "/item";
        if (kind == "file") {
            QVERIFY(writeFile(item, "mine"));
        } else if (kind == "empty folder") {
            QVERIFY(QDir().mkpath(item));
        } else if (kind == "tree") {
            QVERIFY(writeFile(item + "/a.txt", "a"));
            QVERIFY(writeFile(item + "/.hidden", "h"));
            QVERIFY(writeFile(item + "/sub/deeper/b.txt", "b"));
            QVERIFY(QFile::link(victim, item + "/sub/to-victim"));
            QVERIFY(QFile::link(victim + "/a.txt", item + "/to-file"));
            QVERIFY(plants::makeNode("fifo", item + "/sub/fifo"));
        } else if (kind == "link to file") {
            QVERIFY(QFile::link(victim + "/a.txt", item));
        } else if (kind == "link to folder") {
            QVERIFY(QFile::link(victim, item));
        } else if (kind == "dangling link") {
            QVERIFY(QFile::link(room + "/none", item));
        } else if (kind == "fifo") {
            QVERIFY(plants::makeNode("fifo", item));
        } else if (kind.startsWith("deep")) {
            QVERIFY(QDir().mkpath(item));
            QVERIFY(makeDeepTree(item, kind.mid(5).toInt()));
        }

        FileDoor::Verdict verdict;
        QCOMPARE(FileDoor::remove(item, &verdict), removed);
        QCOMPARE(verdict.accepted(), removed);
        QCOMPARE(exists(item), !removed && kind != "missing");
        checkVictim();
    }

    // In a folder others may write in, another user's file, folder and
    // link stay where they are, and so does everything reached through a
    // link of theirs on the way; the user's own entries there go.
    void anotherUsersEntriesStay_data()
    {
        QTest::addColumn<QString>("path"); // below the shared folder
        QTest::addColumn<bool>("removed");
        QTest::addColumn<QStringList>("left"); // what the shared folder holds after
        const QStringList all{"L", "mine", "mine.txt", "theirs", "theirs.txt", "tree"};
        QTest::newRow("own file") << "mine.txt" << true << QStringList{"L", "mine", "theirs", "theirs.txt", "tree"};
        QTest::newRow("own folder") << "mine" << true << QStringList{"L", "mine.txt", "theirs", "theirs.txt", "tree"};
        QTest::newRow("their file") << "theirs.txt" << false << all;
        QTest::newRow("their folder") << "theirs" << false << all;
        QTest::newRow("their link") << "L" << false << all;
        QTest::newRow("through their link") << "L/a.txt" << false << all;
        QTest::newRow("through their link, a folder") << "L/sub" << false << all;
        // An own folder that others may write in: their entries in it stay.
        QTest::newRow("own shared folder holding theirs") << "tree" << false << all;
    }

    void anotherUsersEntriesStay()
    {
        QFETCH(QString, path);
        QFETCH(bool, removed);
        QFETCH(QStringList, left);
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        const QString shared = newRoom() + "/shared";
        QVERIFY(plants::makeShared(shared));
        QVERIFY(writeFile(shared + "/mine.txt", "mine"));
        QVERIFY(writeFile(shared + "/mine/inner.txt", "mine"));
        QVERIFY(writeFile(shared + "/theirs.txt", "theirs"));
        QVERIFY(writeFile(shared + "/theirs/inner.txt", "theirs"));
        QVERIFY(QFile::link(victim, shared + "/L"));
        QVERIFY(writeFile(shared + "/tree/mine.txt", "mine"));
        QVERIFY(writeFile(shared + "/tree/theirs/inner.txt", "theirs"));
        QVERIFY(QFile::link(victim, shared + "/tree/their-link"));
        QCOMPARE(::chmod(QFile::encodeName(shared + "/tree").constData(), 0777), 0);
        for (const char* theirs : {"theirs.txt", "theirs", "theirs/inner.txt", "L", "tree/theirs",
                                   "tree/theirs/inner.txt", "tree/their-link"})
            QVERIFY(neighbour->own(shared + "/" + theirs));

        FileDoor::Verdict verdict;
        QCOMPARE(FileDoor::remove(shared + "/" + path, &verdict), removed);
        if (!removed)
            QCOMPARE(verdict.refusal, Refusal::Foreign);
        QCOMPARE(QDir(shared).entryList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::System), left);
        QCOMPARE(readFile(shared + "/theirs/inner.txt"), QByteArray("theirs"));
        QCOMPARE(readFile(shared + "/tree/theirs/inner.txt"), QByteArray("theirs"));
        QCOMPARE(QFile::symLinkTarget(shared + "/tree/their-link"), victim);
        if (path == "tree")
            QVERIFY(!exists(shared + "/tree/mine.txt"));
        checkVictim();
    }

    // A neighbour swaps the folders in a folder of theirs for links to the
    // victim's folder and back, already while the removal starts: the
    // removal takes at most the links, never a file behind them.
    void swappedFoldersCostAtMostTheLinks_data()
    {
        QTest::addColumn<bool>("byName"); // remove() or removeAt() on the parent's descriptor
        for (int round = 1; round <= 8; ++round) {
            QTest::addRow("by path, round %d", round) << true;
            QTest::addRow("in an open folder, round %d", round) << false;
        }
    }

    void swappedFoldersCostAtMostTheLinks()
    {
        QFETCH(bool, byName);
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        const QString room = newRoom();
        const QString arena = room + "/arena";
        FolderSwaps swaps(*neighbour, arena, victim, 100, 1000000, 10000);
        QString why;
        QVERIFY2(swaps.start(&why), qPrintable(why));
        if (byName) {
            FileDoor::remove(arena);
        } else {
            const int folder = ::open(QFile::encodeName(room).constData(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
            QVERIFY(folder >= 0);
            FileDoor::removeAt(folder, "arena");
            ::close(folder);
        }
        swaps.stop();
        checkVictim();
    }

    // openFolder() follows the user's own links, makes what is missing
    // (the user's alone in a folder others may write in, by the umask
    // elsewhere), and refuses a link of another user's there, at the end
    // or on the way, without making anything behind it. A link that leads
    // back to itself ends as the system ends it.
    void opensAndMakesFolders_data()
    {
        QTest::addColumn<QString>("path"); // below the room
        QTest::addColumn<QString>("from"); // the working folder below the room, the path taken from it; or empty
        QTest::addColumn<bool>("opened");
        QTest::addColumn<QString>("resolved"); // below the room, or below the victim with "victim:"
        QTest::addColumn<int>("mode");         // of the folder made, or -1
        QTest::addColumn<Refusal>("refusal");  // when not opened
        QTest::newRow("own folder, made") << "own/new/er" << "" << true << "own/new/er" << 0755 << Refusal::None;
        QTest::newRow("shared folder, made") << "shared/new" << "" << true << "shared/new" << 0700 << Refusal::None;
        QTest::newRow("own link to a folder") << "via" << "" << true << "own" << -1 << Refusal::None;
        QTest::newRow("own link, then made") << "via/made" << "" << true << "own/made" << 0755 << Refusal::None;
        QTest::newRow("own link in the shared folder")
            << "shared/mine/x" << "" << true << "own/x" << 0755 << Refusal::None;
        QTest::newRow("trailing dot and slash") << "own/./" << "" << true << "own" << -1 << Refusal::None;
        QTest::newRow("dot dot at the end") << "own/new/.." << "" << true << "own" << -1 << Refusal::None;
        QTest::newRow("link through its own dot dot") << "up" << "" << true << "own" << -1 << Refusal::None;
        QTest::newRow("dot dot alone") << ".." << "own" << true << "" << -1 << Refusal::None;
        QTest::newRow("their link") << "shared/L" << "" << false << QString() << -1 << Refusal::Foreign;
        QTest::newRow("their link on the way")
            << "shared/L/newsub" << "" << false << QString() << -1 << Refusal::Foreign;
        QTest::newRow("a file") << "own/file.txt" << "" << false << QString() << -1 << Refusal::NotRegular;
        QTest::newRow("link back to itself through dot dot")
            << "loop" << "" << false << QString() << -1 << Refusal::Failed;
        QTest::newRow("link back to itself on the way")
            << "loop/new" << "" << false << QString() << -1 << Refusal::Failed;
    }

    void opensAndMakesFolders()
    {
        QFETCH(QString, path);
        QFETCH(QString, from);
        QFETCH(bool, opened);
        QFETCH(QString, resolved);
        QFETCH(int, mode);
        QFETCH(Refusal, refusal);
        const bool foreign = refusal == Refusal::Foreign;
        if (foreign && !neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        const QString room = newRoom();
        QVERIFY(writeFile(room + "/own/file.txt", "mine"));
        QVERIFY(plants::makeShared(room + "/shared"));
        QVERIFY(QFile::link(room + "/own", room + "/via"));
        QVERIFY(QFile::link(room + "/own", room + "/shared/mine"));
        QVERIFY(QFile::link(victim, room + "/shared/L"));
        QVERIFY(QDir().mkpath(room + "/own/sub"));
        QCOMPARE(::symlink("own/sub/..", QFile::encodeName(room + "/up").constData()), 0);
        QCOMPARE(::symlink("loop/..", QFile::encodeName(room + "/loop").constData()), 0);
        if (foreign)
            QVERIFY(neighbour->own(room + "/shared/L"));

        const QString current = QDir::currentPath();
        if (!from.isEmpty())
            QVERIFY(QDir::setCurrent(room + "/" + from));
        const mode_t previous = ::umask(022);
        FileDoor::Verdict verdict;
        QString at;
        const int folder = FileDoor::openFolder(from.isEmpty() ? room + "/" + path : path, true, &verdict, &at);
        ::umask(previous);
        QVERIFY(QDir::setCurrent(current));
        QCOMPARE(folder >= 0, opened);
        if (folder >= 0)
            ::close(folder);
        if (opened) {
            QCOMPARE(at, resolved.isEmpty() ? room : room + "/" + resolved);
            if (mode >= 0)
                QCOMPARE(modeOf(at), mode);
        } else {
            QCOMPARE(verdict.refusal, refusal);
        }
        checkVictim();
    }
};

QTEST_GUILESS_MAIN(TestFileDoorRemoval)
#include "tst_filedoorremoval.moc"
