#include "tests/support/NeighbourUser.h"
#include "zipio/FileDoor.h"

#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QtTest>

#include <fcntl.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/sysmacros.h>
#include <sys/un.h>
#include <unistd.h>

using FileDoor::Refusal;

Q_DECLARE_METATYPE(FileDoor::Refusal)

namespace {

struct Snapshot
{
    bool exists = false;
    mode_t mode = 0;
    uid_t owner = 0;
    ino_t inode = 0;
    QByteArray content;
    bool operator==(const Snapshot& o) const
    {
        return exists == o.exists && mode == o.mode && owner == o.owner && inode == o.inode && content == o.content;
    }
};

Snapshot snapshot(const QString& path)
{
    Snapshot s;
    struct stat info;
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        return s;
    s.exists = true;
    s.mode = info.st_mode;
    s.owner = info.st_uid;
    s.inode = info.st_ino;
    if (S_ISREG(info.st_mode)) {
        QFile file(path);
        if (file.open(QIODevice::ReadOnly))
            s.content = file.readAll();
    }
    return s;
}

bool writeFile(const QString& path, const QByteArray& content, QFile::Permissions permissions = {})
{
    QFile file(path);
    if (!file.open(QIODevice::WriteOnly) || file.write(content) != content.size())
        return false;
    file.close();
    return permissions == QFile::Permissions() || file.setPermissions(permissions);
}

bool link(const QString& target, const QString& at)
{
    return ::symlink(QFile::encodeName(target).constData(), QFile::encodeName(at).constData()) == 0;
}

// The ways a path may be spelled, from the test's base folder (the working
// folder while the test runs).
const QStringList spellings{QStringLiteral("relative"), QStringLiteral("absolute"), QStringLiteral("dotdot"),
                            QStringLiteral("slashes"), QStringLiteral("ownlink")};

QString spelled(const QString& spelling, const QString& base, const QString& inShared)
{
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

private:
    void plant();
    QTemporaryDir dir{QDir::tempPath() + QStringLiteral("/tst_filedoor-XXXXXX")};
    QString base;
    QString previousFolder;
    NeighbourUser neighbour;
};

void TestFileDoor::initTestCase()
{
    QVERIFY(dir.isValid());
    base = QFileInfo(dir.path()).canonicalFilePath();
    previousFolder = QDir::currentPath();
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
    QVERIFY(QDir(base).mkpath(QStringLiteral("shared")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("own")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("nodes")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("victimdir")));
    QCOMPARE(::chmod(QFile::encodeName(base + QStringLiteral("/shared")).constData(), 01777), 0);
    QVERIFY(link(QStringLiteral("shared"), base + QStringLiteral("/via")));
    QVERIFY(writeFile(base + QStringLiteral("/victim"), "victim's own"));
    QVERIFY(writeFile(base + QStringLiteral("/victimdir/clip.wav"), "victim's clip"));

    const QString shared = base + QStringLiteral("/shared/");
    QCOMPARE(::mkfifo(QFile::encodeName(shared + QStringLiteral("fifo")).constData(), 0600), 0);
    QVERIFY(link(QStringLiteral("fifo"), shared + QStringLiteral("fifolink")));
    // A character device like the null device, as a node of the test's own.
    const bool device = ::mknod(QFile::encodeName(base + QStringLiteral("/nodes/null")).constData(),
                                S_IFCHR | 0666, makedev(1, 3)) == 0;
    if (device)
        QVERIFY(link(base + QStringLiteral("/nodes/null"), shared + QStringLiteral("devlink")));
    const int sock = ::socket(AF_UNIX, SOCK_STREAM, 0);
    sockaddr_un address{};
    address.sun_family = AF_UNIX;
    const QByteArray sockPath = QFile::encodeName(shared + QStringLiteral("sock"));
    if (sockPath.size() < int(sizeof address.sun_path)) {
        qstrcpy(address.sun_path, sockPath.constData());
        QCOMPARE(::bind(sock, reinterpret_cast<sockaddr*>(&address), sizeof address), 0);
    }
    ::close(sock);
    QCOMPARE(::link(QFile::encodeName(base + QStringLiteral("/victim")).constData(),
                    QFile::encodeName(shared + QStringLiteral("hard")).constData()), 0);

    if (!neighbour.isValid())
        return;
    QVERIFY(writeFile(shared + QStringLiteral("theirs"), "neighbour's", QFile::Permissions(0x6666)));
    QVERIFY(neighbour.own(shared + QStringLiteral("theirs")));
    QVERIFY(link(base + QStringLiteral("/victim"), shared + QStringLiteral("theirlink")));
    QVERIFY(neighbour.own(shared + QStringLiteral("theirlink")));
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
    for (const Plant& plant : plants) {
        for (const QString& spelling : spellings) {
            QString path = spelled(spelling, base, QString::fromLatin1(plant.inShared));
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

    const QString plantedPath = base + QLatin1Char('/') + planted;
    const Snapshot before = snapshot(plantedPath);
    const Snapshot victim = snapshot(base + QStringLiteral("/victim"));
    const QStringList sharedBefore = QDir(base + QStringLiteral("/shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System);

    FileDoor::Verdict verdict;
    QCOMPARE(FileDoor::openForWriting(path, {true, true}, &verdict), -1);
    QCOMPARE(verdict.refusal, refusal);
    QVERIFY(!verdict.why.isEmpty());
    QCOMPARE(FileDoor::check(path, true).refusal, refusal);
    {
        FileDoor::StagedWrite staged(path);
        QVERIFY(!staged.prepare(false, nullptr, true));
        QCOMPARE(staged.verdict().refusal, refusal);
    }

    QVERIFY(snapshot(plantedPath) == before);
    QVERIFY(snapshot(base + QStringLiteral("/victim")) == victim);
    QCOMPARE(QDir(base + QStringLiteral("/shared")).entryList(QDir::AllEntries | QDir::Hidden | QDir::System),
             sharedBefore);
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/shared/theirdir/clip.wav")));
}

void TestFileDoor::acceptedTargets_data()
{
    QTest::addColumn<QString>("path");
    QTest::addColumn<QString>("written"); // from base
    QTest::addColumn<int>("newMode");     // 0 for a file that was there

    int round = 0;
    for (const QString& spelling : spellings) {
        ++round;
        const QString mine = QStringLiteral("mine%1").arg(round);
        QVERIFY(writeFile(base + QStringLiteral("/shared/") + mine, "old", QFile::ReadOwner | QFile::WriteOwner));
        QTest::addRow("the user's own file, %s", qPrintable(spelling))
            << spelled(spelling, base, mine) << QStringLiteral("shared/") + mine << 0;

        const QString fresh = QStringLiteral("fresh%1").arg(round);
        QTest::addRow("a new name, %s", qPrintable(spelling))
            << spelled(spelling, base, fresh) << QStringLiteral("shared/") + fresh << 0600;

        // The user's own link that leads nowhere yet: the file is made
        // where it leads, with the mode of new files in the shared folder.
        const QString dangling = QStringLiteral("dangling%1").arg(round);
        QVERIFY(link(QStringLiteral("madebylink%1").arg(round), base + QStringLiteral("/shared/") + dangling));
        QTest::addRow("the user's own dangling link, %s", qPrintable(spelling))
            << spelled(spelling, base, dangling) << QStringLiteral("shared/madebylink%1").arg(round) << 0600;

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
    const FileDoor::MadeFile made = FileDoor::MadeFile::of(fd, path);
    ::close(fd);
    QVERIFY(made.isValid());
    QVERIFY(made.isAt(base + QLatin1Char('/') + written));

    const QString writtenPath = base + QLatin1Char('/') + written;
    QCOMPARE(snapshot(writtenPath).content, QByteArray("new"));
    struct stat info;
    QCOMPARE(::lstat(QFile::encodeName(writtenPath).constData(), &info), 0);
    if (newMode != 0)
        QCOMPARE(int(info.st_mode & 07777), newMode);
    // A folder made in the shared folder is the user's alone.
    if (written.contains(QLatin1String("deeper"))) {
        const QString made = base + QLatin1Char('/') + written.section(QLatin1Char('/'), 0, 1);
        QCOMPARE(::lstat(QFile::encodeName(made).constData(), &info), 0);
        QCOMPARE(int(info.st_mode & 07777), 0700);
    }
}

void TestFileDoor::stagedWriteReplacesOnlyOnCommit()
{
    const QString target = base + QStringLiteral("/own/archive.zip");
    QVERIFY(writeFile(target, "old archive", QFile::ReadOwner | QFile::WriteOwner | QFile::ReadGroup));
    // The user's own link to it: the file is replaced, the link stays.
    QVERIFY(link(QStringLiteral("archive.zip"), base + QStringLiteral("/own/current.zip")));

    {
        FileDoor::StagedWrite staged(QStringLiteral("own/current.zip"));
        QVERIFY(staged.prepare(true));
        QCOMPARE(staged.targetPath(), target);
        QVERIFY(QFileInfo(staged.stagingPath()).fileName().startsWith(QLatin1String(".archive.zip.")));
        QCOMPARE(::write(staged.descriptor(), " and more", 9), ssize_t(9));
        // Not committed: the file is as it was, and the staging file goes.
    }
    QCOMPARE(snapshot(target).content, QByteArray("old archive"));
    QCOMPARE(QDir(base + QStringLiteral("/own")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    FileDoor::StagedWrite staged(QStringLiteral("own/current.zip"));
    QVERIFY(staged.prepare(true));
    QCOMPARE(::write(staged.descriptor(), " and more", 9), ssize_t(9));
    QVERIFY2(staged.commit(true), qPrintable(staged.verdict().why));
    QCOMPARE(snapshot(target).content, QByteArray("old archive and more"));
    QCOMPARE(QFile::permissions(target), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    QVERIFY(QFileInfo(base + QStringLiteral("/own/current.zip")).isSymLink());
    QVERIFY(staged.made().isAt(target));

    // A finished file is taken as it is, moved rather than copied.
    const QString finished = base + QStringLiteral("/own/download.tmp");
    QVERIFY(writeFile(finished, "downloaded"));
    const ino_t finishedInode = snapshot(finished).inode;
    FileDoor::StagedWrite adopting(QStringLiteral("own/stored.bin"));
    QVERIFY(adopting.prepare());
    QVERIFY(adopting.adopt(finished));
    QVERIFY(!QFileInfo::exists(finished));
    QVERIFY(adopting.commit());
    QCOMPARE(snapshot(base + QStringLiteral("/own/stored.bin")).content, QByteArray("downloaded"));
    QCOMPARE(snapshot(base + QStringLiteral("/own/stored.bin")).inode, finishedInode);

    // The staging file swapped for another one: that one never goes in place.
    FileDoor::StagedWrite swapped(QStringLiteral("own/swapped.bin"));
    QVERIFY(swapped.prepare());
    QVERIFY(QFile::remove(swapped.stagingPath()));
    QVERIFY(writeFile(swapped.stagingPath(), "planted"));
    QVERIFY(!swapped.commit());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/own/swapped.bin")));

    // Turned into a FIFO between prepare and commit: the node stays.
    FileDoor::StagedWrite late(QStringLiteral("own/late.bin"));
    QVERIFY(late.prepare());
    QCOMPARE(::mkfifo(QFile::encodeName(base + QStringLiteral("/own/late.bin")).constData(), 0600), 0);
    QVERIFY(!late.commit());
    QCOMPARE(late.verdict().refusal, Refusal::NotRegular);
    QVERIFY(S_ISFIFO(snapshot(base + QStringLiteral("/own/late.bin")).mode));
}

void TestFileDoor::madeFileIsRemovedOnlyWhileItIsTheSame()
{
    const QString lesson = base + QStringLiteral("/shared/swapped");
    const QString path = lesson + QStringLiteral("/clip.wav");
    const int fd = FileDoor::openForWriting(path, {true, false}, nullptr);
    QVERIFY(fd >= 0);
    const FileDoor::MadeFile made = FileDoor::MadeFile::of(fd, path);
    ::close(fd);
    QVERIFY(made.isValid());

    // The folder is swapped for a link to the victim's folder that holds a
    // file of the same name: the victim's file stays.
    QVERIFY(QDir().rename(lesson, lesson + QStringLiteral(".old")));
    QVERIFY(link(base + QStringLiteral("/victimdir"), lesson));
    if (neighbour.isValid())
        QVERIFY(neighbour.own(lesson));
    QVERIFY(!made.remove());
    QCOMPARE(snapshot(base + QStringLiteral("/victimdir/clip.wav")).content, QByteArray("victim's clip"));

    // Another file under the same name in the same folder stays too.
    QVERIFY(QFile::remove(lesson));
    QVERIFY(QDir().rename(lesson + QStringLiteral(".old"), lesson));
    QVERIFY(QFile::rename(path, path + QStringLiteral(".moved")));
    QVERIFY(writeFile(path, "someone else's"));
    QVERIFY(!made.remove());
    QVERIFY(QFile::exists(path));

    // The very file it made goes.
    QVERIFY(QFile::remove(path));
    QVERIFY(QFile::rename(path + QStringLiteral(".moved"), path));
    QVERIFY(made.remove());
    QVERIFY(!QFileInfo::exists(path));
}

QTEST_GUILESS_MAIN(TestFileDoor)
#include "tst_filedoor.moc"
