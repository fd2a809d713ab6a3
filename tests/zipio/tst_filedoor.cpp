/*
 * Tests FileDoor's ways of writing a file against a tree planted under a temporary folder. The
 * tree holds a shared sticky folder with a FIFO, a socket, links to them and to a device node, and
 * a hard link to a file of the user's, plus entries a second user owns when one is at hand. Each
 * case writes through check, openForWriting or a StagedWrite via writeThrough and compares the
 * Refusal; after a refusal, plants::describe must read as before. initTestCase makes the canonical
 * base the working folder, which the relative spellings rely on. Rows that need the second user
 * skip without it.
 */
#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "zipio/FileDoor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <grp.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

using FileDoor::Refusal;

// Registers Refusal with the meta-type system so it can be a QTest data column and be fetched with
// QFETCH.
Q_DECLARE_METATYPE(FileDoor::Refusal)

namespace {

// The bytes of the file at `path`; "<missing>" when it cannot be read.
QByteArray contentOf(const QString& path)
{
    // A missing file reads as "<missing>", which never equals the expected content, so the failure
    // message shows it.
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

ino_t inodeOf(const QString& path)
{
    // Uses lstat, so a link gives its own inode; the result is 0 when the entry cannot be read.
    // stagedWriteReplacesOnlyOnCommit compares inodes to show that an adopted file is moved, not
    // copied.
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
}

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    // Empty permissions leave the mode the umask gave; otherwise they are set after closing.
    // 0x6666 in QFile's flags is read and write for owner, user, group and others.
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

bool link(const QString& target, const QString& at)
{
    // The target is stored as given, so a relative target such as "shared" resolves from the
    // link's own folder, not from the working folder.
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

// The ways a path may be spelled, from the test's base folder (the working
// folder while the test runs).
const QStringList spellings{QStringLiteral("relative"), QStringLiteral("absolute"), QStringLiteral("dotdot"),
                            QStringLiteral("slashes"), QStringLiteral("ownlink")};

QString spelled(const QString& spelling, const QString& base, const QString& inShared)
{
    // Each spelling reaches the same entry, base/shared/<inShared>: for "fifo", dotdot gives
    // "own/../shared/fifo" and ownlink gives "via/fifo". The relative spellings depend on base
    // being the working folder.
    if (spelling == QLatin1String("absolute"))
        return base + QStringLiteral("/shared/") + inShared;
    if (spelling == QLatin1String("dotdot"))
        return QStringLiteral("own/../shared/") + inShared;
    if (spelling == QLatin1String("slashes"))
        return base + QStringLiteral("//shared//") + inShared;
    if (spelling == QLatin1String("ownlink"))
        return QStringLiteral("via/") + inShared; // via -> shared, the user's own link
    return QStringLiteral("shared/") + inShared;
}

mode_t modeOf(const QString& path)
{
    struct stat info;
    // Gives the permission bits with setuid, setgid and sticky, of the entry itself and not of
    // what a link leads to; 0 when it cannot be read.
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_mode & 07777 : 0;
}

bool makeFolder(const QString& path, mode_t mode)
{
    // chmod runs after mkpath so the mode is exactly `mode` and not cut by the umask; only the
    // last folder gets it.
    return QDir().mkpath(path) && ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

mode_t currentUmask()
{
    // umask can only be read by setting it, so a value is set and the old one is put straight
    // back.
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

// What one way of writing through the door answers for `path`: its
// refusal (None when it wrote "new" there).
Refusal writeThrough(const QString& way, const QString& path)
{
    // "open" and "staged" write "new" and answer None only when all three bytes got there; any
    // other way only checks and writes nothing, which is why check rows expect no mode.
    FileDoor::Verdict verdict;
    if (way == QLatin1String("open")) {
        const int fd = FileDoor::openForWriting(path, {true, true}, &verdict);
        if (fd >= 0) {
            const bool written = ::write(fd, "new", 3) == 3;
            ::close(fd);
            return written ? Refusal::None : Refusal::Failed;
        }
        return verdict.refusal;
    }
    if (way == QLatin1String("staged")) {
        FileDoor::StagedWrite staged(path);
        // An early return ends the StagedWrite without a commit, which, as
        // stagedWriteReplacesOnlyOnCommit shows, leaves the target as it was.
        if (!staged.prepare(false, nullptr, true))
            return staged.verdict().refusal;
        if (::write(staged.descriptor(), "new", 3) != 3 || !staged.commit())
            return staged.verdict().refusal == Refusal::None ? Refusal::Failed : staged.verdict().refusal;
        return Refusal::None;
    }
    return FileDoor::check(path).refusal;
}

// Runs `work` in a child process as `neighbour`, with umask 002 and only the
// neighbour's own group; true when it returned true. Bounded: a child that
// hangs is killed and counts as a failure.
template<typename Work>
bool asNeighbour(const NeighbourUser& neighbour, Work work)
{
    const pid_t child = ::fork();
    // In the child, the groups are dropped before the uid, because once the uid is the neighbour's
    // the process may no longer change its groups. Exit code 2 marks a failed drop, and _exit
    // skips the exit handlers the child inherited.
    if (child == 0) {
        const gid_t group = neighbour.gid();
        if (::setgroups(1, &group) != 0 || ::setresgid(group, group, group) != 0
            || ::setresuid(neighbour.uid(), neighbour.uid(), neighbour.uid()) != 0)
            ::_exit(2);
        ::umask(002);
        ::_exit(work() ? 0 : 1);
    }
    if (child < 0)
        return false;
    int status = 0;
    // Polls 1000 times at 10 ms, about ten seconds, then kills the child and reaps it so no zombie
    // stays behind.
    for (int waited = 0; waited < 1000; ++waited) {
        if (::waitpid(child, &status, WNOHANG) == child)
            return WIFEXITED(status) && WEXITSTATUS(status) == 0;
        QTest::qSleep(10);
    }
    ::kill(child, SIGKILL);
    ::waitpid(child, &status, 0);
    return false;
}

// Set by noteRefusal, the reporter that refusalsAreReported installs, so that test can see what
// FileDoor reported.
FileDoor::Verdict lastReported;

void noteRefusal(const FileDoor::Verdict& verdict)
{
    lastReported = verdict;
}

} // namespace

// Writes at paths that other users or special files could lie behind, in
// every spelling: what is planted, and what lies behind it, never changes.
class TestFileDoor : public QObject
{
    Q_OBJECT

private slots:
    void initTestCase();
    void cleanupTestCase();
    void refusedTargets_data();
    void refusedTargets();
    void acceptedTargets_data();
    void acceptedTargets();
    void stagedWriteReplacesOnlyOnCommit();
    void madeFileIsRemovedOnlyWhileItIsTheSame();
    void sharedFolders_data();
    void sharedFolders();
    void asAnOrdinaryUser_data();
    void asAnOrdinaryUser();
    void names_data();
    void names();
    void refusalsAreReported();

private:
    void plant();
    // Made under the system's temporary folder and, as QTemporaryDir does by default, removed
    // together with the test object.
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/tst_filedoor-XXXXXX")};
    // Holds the canonical path, so it matches the resolved paths FileDoor reports, such as
    // targetPath in stagedWriteReplacesOnlyOnCommit, even where the temporary folder lies behind a
    // link.
    QString base;
    QString previousFolder;
    // When it is not valid, the rows and tests that need a second user skip with its skipReason.
    NeighbourUser neighbour;
};

void TestFileDoor::initTestCase()
{
    QVERIFY(dir.isValid());
    base = QFileInfo(dir.path()).canonicalFilePath();
    previousFolder = QDir::currentPath();
    // The relative spellings, such as "shared/fifo", resolve from here; cleanupTestCase puts the
    // old folder back.
    QVERIFY(QDir::setCurrent(base));
    plant();
}

void TestFileDoor::cleanupTestCase()
{
    QDir::setCurrent(previousFolder);
}

// base/shared    a folder that everyone may write in (sticky, like /tmp)
// base/own       the user's own folder
// base/via       the user's own link to shared
// base/nodes     special files, made here, never in /dev
// base/victim    a file of the user's that a neighbour would like written
void TestFileDoor::plant()
{
    QVERIFY(QDir(base).mkpath(QStringLiteral("own")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("nodes")));
    // victimdir holds a clip.wav that madeFileIsRemovedOnlyWhileItIsTheSame must never remove.
    QVERIFY(QDir(base).mkpath(QStringLiteral("victimdir")));
    QVERIFY(plants::makeShared(base + QStringLiteral("/shared")));
    QVERIFY(link(QStringLiteral("shared"), base + QStringLiteral("/via")));
    QVERIFY(writeFile(base + QStringLiteral("/victim"), "victim's own"));
    QVERIFY(writeFile(base + QStringLiteral("/victimdir/clip.wav"), "victim's clip"));

    const QString shared = base + QStringLiteral("/shared/");
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), shared + QStringLiteral("fifo")));
    QVERIFY(link(QStringLiteral("fifo"), shared + QStringLiteral("fifolink")));
    // A character device like the null device, as a node of the test's own.
    const bool device = plants::makeNode(QStringLiteral("device"), base + QStringLiteral("/nodes/null"), 0666);
    if (device)
        QVERIFY(link(base + QStringLiteral("/nodes/null"), shared + QStringLiteral("devlink")));
    QVERIFY(plants::makeNode(QStringLiteral("socket"), shared + QStringLiteral("sock")));
    // shared/hard is the victim's own inode, so a write there would change the victim; it must be
    // refused as Foreign.
    QCOMPARE(::link(QFile::encodeName(base + QStringLiteral("/victim")).constData(),
                    QFile::encodeName(shared + QStringLiteral("hard")).constData()), 0);

    // Entries owned by the neighbour need a second user; without one, their rows skip.
    if (!neighbour.isValid())
        return;
    // Readable and writable by anyone, yet refused as Foreign because its owner is another user.
    QVERIFY(writeFile(shared + QStringLiteral("theirs"), "neighbour's", QFile::Permissions(0x6666)));
    QVERIFY(neighbour.own(shared + QStringLiteral("theirs")));
    QVERIFY(link(base + QStringLiteral("/victim"), shared + QStringLiteral("theirlink")));
    QVERIFY(neighbour.own(shared + QStringLiteral("theirlink")));
    // theirdir is open to everyone but owned by the neighbour, so a path through it is refused
    // even with write permission.
    QVERIFY(QDir(shared).mkpath(QStringLiteral("theirdir")));
    QCOMPARE(::chmod(QFile::encodeName(shared + QStringLiteral("theirdir")).constData(), 0777), 0);
    QVERIFY(neighbour.own(shared + QStringLiteral("theirdir")));
}

void TestFileDoor::refusedTargets_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("planted");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<bool>("needsNeighbour");

    struct Plant
    {
        const char* name;
        const char* inShared;
        const char* planted; // what must stay as it is, from base
        Refusal refusal;
        bool neighbour;
    };
    const Plant plants[] = {
        {"FIFO", "fifo", "shared/fifo", Refusal::NotRegular, false},
        {"link to a FIFO", "fifolink", "shared/fifo", Refusal::NotRegular, false},
        {"link to a device", "devlink", "nodes/null", Refusal::NotRegular, false},
        {"socket", "sock", "shared/sock", Refusal::NotRegular, false},
        {"folder", ".", "shared", Refusal::NotRegular, false},
        {"hard link to the user's file", "hard", "victim", Refusal::Foreign, false},
        {"another user's file", "theirs", "shared/theirs", Refusal::Foreign, true},
        {"another user's link", "theirlink", "victim", Refusal::Foreign, true},
        {"another user's folder on the way", "theirdir/clip.wav", "shared/theirdir", Refusal::Foreign, true},
        {"another user's folder, then up", "theirdir/../new.txt", "shared/theirdir", Refusal::Foreign, true},
    };
    // Ten plants, each in all five spellings, make fifty rows.
    for (const Plant& plant : plants) {
        for (const QString& spelling : spellings) {
            QString path = spelled(spelling, base, QString::fromLatin1(plant.inShared));
            // For the folder row, "shared/." loses its "/." and becomes "shared", "via/." becomes
            // "via", and the slashes spelling keeps a trailing slash.
            if (qstrcmp(plant.inShared, ".") == 0)
                path.chop(2);
            QTest::addRow("%s, %s", plant.name, qPrintable(spelling))
                << path << QString::fromLatin1(plant.planted) << plant.refusal << plant.neighbour;
        }
    }
}

void TestFileDoor::refusedTargets()
{
    QFETCH(QString, path);
    QFETCH(QString, planted);
    QFETCH(Refusal, refusal);
    QFETCH(bool, needsNeighbour);
    if (needsNeighbour && !neighbour.isValid())
        QSKIP(qPrintable(neighbour.skipReason()));
    if (path.contains(QLatin1String("devlink")) && !QFileInfo::exists(base + QStringLiteral("/nodes/null")))
        QSKIP("mknod is not allowed here");

    // Snapshots the planted entry, the victim and the listing of shared before the writes, so any
    // change left behind shows.
    const QString plantedPath = base + QLatin1Char('/') + planted;
    const QByteArray before = plants::describe(plantedPath);
    const QByteArray victim = plants::describe(base + QStringLiteral("/victim"));
    const QStringList sharedBefore = QDir(base + QStringLiteral("/shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

    FileDoor::Verdict verdict;
    // All three ways must refuse with the same Refusal, and openForWriting must give a reason.
    QCOMPARE(FileDoor::openForWriting(path, {true, true}, &verdict), -1);
    QCOMPARE(verdict.refusal, refusal);
    QVERIFY(!verdict.why.isEmpty());
    QCOMPARE(FileDoor::check(path).refusal, refusal);
    {
        // Kept in its own scope so the StagedWrite is gone before shared is listed again; a
        // staging file left there would show.
        FileDoor::StagedWrite staged(path);
        QVERIFY(!staged.prepare(false, nullptr, true));
        QCOMPARE(staged.verdict().refusal, refusal);
    }

    QCOMPARE(plants::describe(plantedPath), before);
    QCOMPARE(plants::describe(base + QStringLiteral("/victim")), victim);
    QCOMPARE(QDir(base + QStringLiteral("/shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System),
             sharedBefore);
    // No row may leave a clip.wav in theirdir, the name the folder-on-the-way rows aim at.
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/shared/theirdir/clip.wav")));
}

void TestFileDoor::acceptedTargets_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("written"); // from base
    QTest::addColumn<int>("newMode");     // 0 for a file that was there

    // Each spelling's round has its own names. Every row is built before any row runs, and each
    // row writes its file, so a shared name would let one spelling's row find another's file.
    int round = 0;
    for (const QString& spelling : spellings) {
        ++round;
        const QString mine = QStringLiteral("mine%1").arg(round);
        // An existing file of the user's, made 0600; its mode is not checked (0), only that it is
        // written.
        QVERIFY(writeFile(base + QStringLiteral("/shared/") + mine, "old", QFile::ReadOwner | QFile::WriteOwner));
        QTest::addRow("the user's own file, %s", qPrintable(spelling))
            << spelled(spelling, base, mine) << QStringLiteral("shared/") + mine << 0;

        const QString fresh = QStringLiteral("fresh%1").arg(round);
        // A new file in the shared folder is expected at 0600, whatever the umask.
        QTest::addRow("a new name, %s", qPrintable(spelling))
            << spelled(spelling, base, fresh) << QStringLiteral("shared/") + fresh << 0600;

        // The user's own link that leads nowhere yet: the file is made
        // where it leads, with the mode of new files in the shared folder.
        const QString dangling = QStringLiteral("dangling%1").arg(round);
        // The relative target makes the link lead to shared/madebylink<round>, which does not
        // exist yet.
        QVERIFY(link(QStringLiteral("madebylink%1").arg(round), base + QStringLiteral("/shared/") + dangling));
        QTest::addRow("the user's own dangling link, %s", qPrintable(spelling))
            << spelled(spelling, base, dangling) << QStringLiteral("shared/madebylink%1").arg(round) << 0600;

        // Neither lesson<round> nor deeper exists, so the door must make both.
        const QString folder = QStringLiteral("lesson%1/deeper/clip.wav").arg(round);
        QTest::addRow("new folders on the way, %s", qPrintable(spelling))
            << spelled(spelling, base, folder) << QStringLiteral("shared/") + folder << 0;
    }
}

void TestFileDoor::acceptedTargets()
{
    QFETCH(QString, path);
    QFETCH(QString, written);
    QFETCH(int, newMode);

    FileDoor::Verdict verdict;
    const int fd = FileDoor::openForWriting(path, {true, true}, &verdict);
    QVERIFY2(fd >= 0, qPrintable(verdict.why));
    QCOMPARE(::write(fd, "new", 3), ssize_t(3));
    // Taken while the descriptor is still open, since of() is given the descriptor.
    const FileDoor::MadeFile made = FileDoor::MadeFile::of(fd, path);
    ::close(fd);
    QVERIFY(made.isValid());
    // isAt names the resolved file: for a dangling link that is madebylink<round>, not the link.
    QVERIFY(made.isAt(base + QLatin1Char('/') + written));

    const QString writtenPath = base + QLatin1Char('/') + written;
    QCOMPARE(contentOf(writtenPath), QByteArray("new"));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(writtenPath).constData(), &info), 0);
    if (newMode != 0)
        QCOMPARE(int(info.st_mode & 07777), newMode);
    // A folder made in the shared folder is the user's alone.
    if (written.contains(QLatin1String("deeper"))) {
        // section(0, 1) of "shared/lesson1/deeper/clip.wav" gives "shared/lesson1", the first
        // folder the door made in shared.
        const QString made = base + QLatin1Char('/') + written.section(QLatin1Char('/'), 0, 1);
        QCOMPARE(::lstat(QFile::encodeName(made).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0700);
    }
}

void TestFileDoor::stagedWriteReplacesOnlyOnCommit()
{
    const QString target = base + QStringLiteral("/own/archive.zip");
    // The old file has mode 0640, which is checked after commit to show that the replacement takes
    // it over.
    QVERIFY(writeFile(target, "old archive", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // The user's own link to it: the file is replaced, the link stays.
    QVERIFY(link(QStringLiteral("archive.zip"), base + QStringLiteral("/own/current.zip")));

    {
        // The file is named through the link, yet targetPath is the file the link leads to, and
        // the staging file sits beside that file under a hidden name.
        FileDoor::StagedWrite staged(QStringLiteral("own/current.zip"));
        QVERIFY(staged.prepare(true));
        QCOMPARE(staged.targetPath(), target);
        QVERIFY(QFileInfo(staged.stagingPath()).fileName().startsWith(QLatin1String(".archive.zip.")));
        QCOMPARE(::write(staged.descriptor(), " and more", 9), ssize_t(9));
        // Not committed: the file is as it was, and the staging file goes.
    }
    QCOMPARE(contentOf(target), QByteArray("old archive"));
    // Only archive.zip and current.zip remain: the uncommitted staging file was removed when the
    // StagedWrite ended.
    QCOMPARE(QDir(base + QStringLiteral("/own")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    FileDoor::StagedWrite staged(QStringLiteral("own/current.zip"));
    QVERIFY(staged.prepare(true));
    QCOMPARE(::write(staged.descriptor(), " and more", 9), ssize_t(9));
    QVERIFY2(staged.commit(true), qPrintable(staged.verdict().why));
    QCOMPARE(contentOf(target), QByteArray("old archive and more"));
    // Qt reports the owner's bits also as user bits when the current user owns the file; the group
    // read bit shows that the old mode was kept.
    QCOMPARE(QFile::permissions(target), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    // The file is replaced where the link leads, and the link itself stays a link.
    QVERIFY(QFileInfo(base + QStringLiteral("/own/current.zip")).isSymLink());
    QVERIFY(staged.made().isAt(target));

    // A finished file is taken as it is, moved rather than copied.
    const QString finished = base + QStringLiteral("/own/download.tmp");
    QVERIFY(writeFile(finished, "downloaded"));
    // The same inode after commit shows that adopt renamed the finished file into place rather
    // than copying its bytes.
    const ino_t finishedInode = inodeOf(finished);
    FileDoor::StagedWrite adopting(QStringLiteral("own/stored.bin"));
    QVERIFY(adopting.prepare());
    QVERIFY(adopting.adopt(finished));
    QVERIFY(!QFileInfo::exists(finished));
    QVERIFY(adopting.commit());
    QCOMPARE(contentOf(base + QStringLiteral("/own/stored.bin")), QByteArray("downloaded"));
    QCOMPARE(inodeOf(base + QStringLiteral("/own/stored.bin")), finishedInode);

    // The staging file swapped for another one: that one never goes in place.
    FileDoor::StagedWrite swapped(QStringLiteral("own/swapped.bin"));
    QVERIFY(swapped.prepare());
    // A new file under the staging name is not the one prepare made; commit must see that
    // difference, not just the name.
    QVERIFY(QFile::remove(swapped.stagingPath()));
    QVERIFY(writeFile(swapped.stagingPath(), "planted"));
    QVERIFY(!swapped.commit());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/own/swapped.bin")));

    // Turned into a FIFO between prepare and commit: the node stays.
    FileDoor::StagedWrite late(QStringLiteral("own/late.bin"));
    QVERIFY(late.prepare());
    // A FIFO now stands at the target; commit must refuse with NotRegular and leave the node in
    // place.
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), base + QStringLiteral("/own/late.bin")));
    QVERIFY(!late.commit());
    QCOMPARE(late.verdict().refusal, Refusal::NotRegular);
    QVERIFY(plants::isNode(QStringLiteral("fifo"), base + QStringLiteral("/own/late.bin")));
}

void TestFileDoor::madeFileIsRemovedOnlyWhileItIsTheSame()
{
    const QString lesson = base + QStringLiteral("/shared/swapped");
    const QString path = lesson + QStringLiteral("/clip.wav");
    // Makes the folder swapped with clip.wav in it; a null Verdict pointer is accepted.
    const int fd = FileDoor::openForWriting(path, {true, false}, nullptr);
    QVERIFY(fd >= 0);
    const FileDoor::MadeFile made = FileDoor::MadeFile::of(fd, path);
    ::close(fd);
    QVERIFY(made.isValid());

    // The folder is swapped for a link to the victim's folder that holds a
    // file of the same name: the victim's file stays.
    QVERIFY(QDir().rename(lesson, lesson + QStringLiteral(".old")));
    // swapped is now a link to victimdir, so the same path names the victim's clip.wav.
    QVERIFY(link(base + QStringLiteral("/victimdir"), lesson));
    if (neighbour.isValid())
        QVERIFY(neighbour.own(lesson));
    QVERIFY(!made.remove());
    QCOMPARE(contentOf(base + QStringLiteral("/victimdir/clip.wav")), QByteArray("victim's clip"));

    // Another file under the same name in the same folder stays too.
    QVERIFY(QFile::remove(lesson));
    QVERIFY(QDir().rename(lesson + QStringLiteral(".old"), lesson));
    // The made file moves aside under another name and a different file takes its name, so
    // removing by path alone would hit the wrong file.
    QVERIFY(QFile::rename(path, path + QStringLiteral(".moved")));
    QVERIFY(writeFile(path, "someone else's"));
    QVERIFY(!made.remove());
    QVERIFY(QFile::exists(path));

    // The very file it made goes.
    QVERIFY(QFile::remove(path));
    // Back under its own name, the file it made is removed.
    QVERIFY(QFile::rename(path + QStringLiteral(".moved"), path));
    QVERIFY(made.remove());
    QVERIFY(!QFileInfo::exists(path));
}

// Which folders count as shared, and whose entries are trusted there, as the
// root user sees them (the test runs as root: "the user" is root here).
void TestFileDoor::sharedFolders_data()
{
    QTest::addColumn<QString>("path"); // from base
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<int>("newMode"); // 0: not checked

    // The mode a new file gets in a folder that counts as the user's own; with umask 022 that is
    // 0644.
    const int usual = int(0666 & ~currentUmask());
    const QString rules = base + QStringLiteral("/rules/");
    QVERIFY(makeFolder(rules, 0755));
    QVERIFY(makeFolder(rules + QStringLiteral("own0775"), 0775));
    QVERIFY(makeFolder(rules + QStringLiteral("open0777"), 0777));
    QVERIFY(makeFolder(rules + QStringLiteral("sticky1770"), 01770));
    QTest::newRow("a group-writable folder is the user's own") << "rules/own0775/new.txt" << Refusal::None << usual;
    // This row is added before its hard link is made below; rows only run after the whole data
    // function, so the link exists by then.
    QTest::newRow("the user's hard link there") << "rules/own0775/hard" << Refusal::None << 0;
    QVERIFY(writeFile(rules + QStringLiteral("own0775/file"), "old"));
    QCOMPARE(::link(QFile::encodeName(rules + QStringLiteral("own0775/file")).constData(),
                    QFile::encodeName(rules + QStringLiteral("own0775/hard")).constData()), 0);
    // In a folder others may write in, new files are 0600 instead of the umask's mode.
    QTest::newRow("a folder others may write in") << "rules/open0777/new.txt" << Refusal::None << 0600;
    QTest::newRow("a sticky group folder") << "rules/sticky1770/new.txt" << Refusal::None << 0600;
    // The same hard link is trusted in own0775 but refused as Foreign in a sticky group folder.
    QTest::newRow("a hard link in a sticky group folder") << "rules/sticky1770/hard" << Refusal::Foreign << 0;
    QCOMPARE(::link(QFile::encodeName(rules + QStringLiteral("own0775/file")).constData(),
                    QFile::encodeName(rules + QStringLiteral("sticky1770/hard")).constData()), 0);
    if (!neighbour.isValid())
        return;

    // Their own folder, their link: only they may change it.
    QVERIFY(makeFolder(rules + QStringLiteral("theirs0755"), 0755));
    QVERIFY(writeFile(rules + QStringLiteral("own0775/target"), "old"));
    QVERIFY(link(rules + QStringLiteral("own0775/target"), rules + QStringLiteral("theirs0755/link")));
    QVERIFY(neighbour.own(rules + QStringLiteral("theirs0755/link")));
    QVERIFY(neighbour.own(rules + QStringLiteral("theirs0755")));
    QTest::newRow("another user's link in their own folder") << "rules/theirs0755/link" << Refusal::None << 0;
    // A team folder: group-writable, setgid, not sticky.
    QVERIFY(makeFolder(rules + QStringLiteral("team2775"), 02775));
    QVERIFY(writeFile(rules + QStringLiteral("team2775/their.txt"), "old", QFile::Permissions(0x6664)));
    QVERIFY(neighbour.own(rules + QStringLiteral("team2775/their.txt")));
    QVERIFY(neighbour.own(rules + QStringLiteral("team2775")));
    QTest::newRow("a teammate's file in a team folder") << "rules/team2775/their.txt" << Refusal::None << 0;
    // A sticky folder of theirs: their entries are trusted there, as the
    // folder's owner could change them anyway.
    QVERIFY(makeFolder(rules + QStringLiteral("theirsticky"), 01777));
    QVERIFY(writeFile(rules + QStringLiteral("theirsticky/their.txt"), "old", QFile::Permissions(0x6666)));
    QVERIFY(neighbour.own(rules + QStringLiteral("theirsticky/their.txt")));
    QVERIFY(neighbour.own(rules + QStringLiteral("theirsticky")));
    QTest::newRow("the owner's file in their sticky folder") << "rules/theirsticky/their.txt" << Refusal::None << 0;
    // Someone else's in a folder others may write in, sticky or not.
    QVERIFY(writeFile(rules + QStringLiteral("open0777/their.txt"), "old", QFile::Permissions(0x6666)));
    QVERIFY(neighbour.own(rules + QStringLiteral("open0777/their.txt")));
    QTest::newRow("another user's file, not sticky") << "rules/open0777/their.txt" << Refusal::Foreign << 0;
    QVERIFY(makeFolder(rules + QStringLiteral("open0777/theirdir"), 0777));
    QVERIFY(neighbour.own(rules + QStringLiteral("open0777/theirdir")));
    // A folder of the neighbour's inside an open folder is refused, even though the path ends in a
    // new file.
    QTest::newRow("another user's folder on the way") << "rules/open0777/theirdir/new.txt" << Refusal::Foreign << 0;
}

void TestFileDoor::sharedFolders()
{
    QFETCH(QString, path);
    QFETCH(Refusal, refusal);
    QFETCH(int, newMode);

    const QString full = base + QLatin1Char('/') + path;
    const QByteArray before = plants::describe(full);
    // check runs first, so it sees the state before open and staged write; after a refusal, the
    // entry must read as before each time.
    for (const char* way : {"check", "open", "staged"}) {
        QCOMPARE(writeThrough(QLatin1String(way), full), refusal);
        if (refusal != Refusal::None)
            QCOMPARE(plants::describe(full), before);
    }
    if (refusal == Refusal::None) {
        // For accepted rows, open wrote "new" and staged replaced it with "new" again.
        QCOMPARE(contentOf(full), QByteArray("new"));
        if (newMode != 0)
            QCOMPARE(int(modeOf(full)), newMode);
    }
}

// The user's permissions and umask stand: run as an ordinary user with
// umask 002, in folders of the test's own.
void TestFileDoor::asAnOrdinaryUser_data()
{
    QTest::addColumn<QString>("path"); // from base
    QTest::addColumn<QString>("way");
    QTest::addColumn<Refusal>("refusal");
    QTest::addColumn<int>("mode"); // of what is there afterwards; 0: not checked

    if (!neighbour.isValid())
        return;
    // base and pass may be passed through, not listed.
    QCOMPARE(::chmod(QFile::encodeName(base).constData(), 0711), 0);
    const QString home = base + QStringLiteral("/pass/home/");
    QVERIFY(makeFolder(base + QStringLiteral("/pass"), 0711));
    QVERIFY(makeFolder(home, 0755));
    QVERIFY(makeFolder(home + QStringLiteral("group"), 0775));
    QVERIFY(neighbour.own(home));
    QVERIFY(neighbour.own(home + QStringLiteral("group")));
    // Each way gets its own files, because the rows run one after another and a write by an
    // earlier row would change what the next finds.
    for (const char* way : {"check", "open", "staged"}) {
        const QString readOnly = home + QStringLiteral("readonly-%1.txt").arg(QLatin1String(way));
        QVERIFY(writeFile(readOnly, "old", QFile::ReadOwner | QFile::ReadGroup | QFile::ReadOther));
        QVERIFY(neighbour.own(readOnly));
        // check writes nothing, so its mode is not checked; open and staged make the file 0664,
        // which is 0666 under the neighbour's umask 002.
        QTest::addRow("a new file past a folder it may not list, %s", way)
            << QStringLiteral("pass/home/new-%1.txt").arg(QLatin1String(way)) << way << Refusal::None
            << (qstrcmp(way, "check") == 0 ? 0 : 0664);
        // Read-only to everyone and owned by the neighbour: the answer is Denied, and the mode
        // stays 0444.
        QTest::addRow("its own read-only file, %s", way)
            << QStringLiteral("pass/home/readonly-%1.txt").arg(QLatin1String(way)) << way << Refusal::Denied
            << 0444;
        // check answers Failed for a folder that does not exist yet, while open and staged make
        // it.
        QTest::addRow("a new folder in its own group folder, %s", way)
            << QStringLiteral("pass/home/group/sub-%1/new.txt").arg(QLatin1String(way)) << way
            << (qstrcmp(way, "check") == 0 ? Refusal::Failed : Refusal::None) << (qstrcmp(way, "check") == 0 ? 0 : 0664);
    }
}

void TestFileDoor::asAnOrdinaryUser()
{
    if (!neighbour.isValid())
        QSKIP(qPrintable(neighbour.skipReason()));
    QFETCH(QString, path);
    QFETCH(QString, way);
    QFETCH(Refusal, refusal);
    QFETCH(int, mode);

    const QString full = base + QLatin1Char('/') + path;
    const QByteArray before = plants::describe(full);
    // The comparison runs in the child; only its yes or no comes back, through the exit status.
    QVERIFY(asNeighbour(neighbour, [&] { return writeThrough(way, full) == refusal; }));
    if (refusal != Refusal::None)
        QCOMPARE(plants::describe(full), before);
    if (mode != 0)
        QCOMPARE(int(modeOf(full)), mode);
    if (path.contains(QLatin1String("/sub-")) && refusal == Refusal::None)
        QCOMPARE(int(modeOf(QFileInfo(full).absolutePath())), 0775);
}

// A name is written as it is given, whatever its length, or not at all.
void TestFileDoor::names_data()
{
    QTest::addColumn<QString>("name");
    QTest::addColumn<bool>("written");

    // Lengths count bytes of the encoded name: 246 letters and ".txt" make 250 bytes, and 251
    // letters make 255.
    QTest::newRow("250 bytes") << QString(246, QLatin1Char('a')) + QStringLiteral(".txt") << true;
    QTest::newRow("255 bytes") << QString(251, QLatin1Char('b')) + QStringLiteral(".txt") << true;
    // 125 two-byte characters and ".txt" make 254 bytes.
    QTest::newRow("254 bytes of two-byte characters")
        << QString(125, QChar(0x00E9)) + QStringLiteral(".txt") << true;
    // A lone surrogate has no valid encoding, so no file may be made under any substitute name.
    QTest::newRow("a lone surrogate") << QString(QChar(0xD800)) + QStringLiteral("x.txt") << false;
}

void TestFileDoor::names()
{
    QFETCH(QString, name);
    QFETCH(bool, written);

    const QString folder = base + QStringLiteral("/names");
    QVERIFY(QDir().mkpath(folder));
    const QString path = folder + QLatin1Char('/') + name;
    // After each way, the folder holds exactly the name or nothing, and a written file is removed
    // so the next way starts empty.
    for (const char* way : {"open", "staged"}) {
        QCOMPARE(writeThrough(QLatin1String(way), path) == Refusal::None, written);
        const QStringList there = QDir(folder).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot);
        QCOMPARE(there, written ? QStringList{name} : QStringList());
        if (written)
            QCOMPARE(contentOf(path), QByteArray("new"));
        QVERIFY(!written || QFile::remove(path));
    }
}

void TestFileDoor::refusalsAreReported()
{
    // Installed for this test only and cleared at its end, since the reporter stays set across
    // tests.
    FileDoor::setRefusalReporter(noteRefusal);
    lastReported = FileDoor::Verdict();
    FileDoor::Verdict verdict;
    // A refusal reaches the reporter with the same reason the caller's Verdict gets.
    QCOMPARE(FileDoor::openForWriting(base + QStringLiteral("/shared/fifo"), {}, &verdict), -1);
    QCOMPARE(lastReported.refusal, Refusal::NotRegular);
    QCOMPARE(lastReported.why, verdict.why);
    // A failure of the system's own (no such folder) is the writer's to say.
    lastReported = FileDoor::Verdict();
    QCOMPARE(FileDoor::openForWriting(base + QStringLiteral("/missing/file"), {}, &verdict), -1);
    QCOMPARE(verdict.refusal, Refusal::Failed);
    // None here means the reporter was not called, since lastReported was reset just above.
    QCOMPARE(lastReported.refusal, Refusal::None);
    FileDoor::setRefusalReporter(nullptr);
}

QTEST_GUILESS_MAIN(TestFileDoor)
#include "tst_filedoor.moc"
