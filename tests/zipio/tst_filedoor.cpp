#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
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

// The bytes of the file at `path`; "<missing>" when it cannot be read.
QByteArray contentOf(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray("<missing>");
}

ino_t inodeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_ino : 0;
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
    QVERIFY(QDir(base).mkpath(QStringLiteral("own")));
    QVERIFY(QDir(base).mkpath(QStringLiteral("nodes")));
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
    const QByteArray before = plants::describe(plantedPath);
    const QByteArray victim = plants::describe(base + QStringLiteral("/victim"));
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

    QCOMPARE(plants::describe(plantedPath), before);
    QCOMPARE(plants::describe(base + QStringLiteral("/victim")), victim);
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
    QCOMPARE(contentOf(writtenPath), QByteArray("new"));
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
    QCOMPARE(contentOf(target), QByteArray("old archive"));
    QCOMPARE(QDir(base + QStringLiteral("/own")).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot).size(), 2);

    FileDoor::StagedWrite staged(QStringLiteral("own/current.zip"));
    QVERIFY(staged.prepare(true));
    QCOMPARE(::write(staged.descriptor(), " and more", 9), ssize_t(9));
    QVERIFY2(staged.commit(true), qPrintable(staged.verdict().why));
    QCOMPARE(contentOf(target), QByteArray("old archive and more"));
    QCOMPARE(QFile::permissions(target), QFile::ReadOwner | QFile::WriteOwner | QFile::ReadUser | QFile::WriteUser | QFile::ReadGroup);
    QVERIFY(QFileInfo(base + QStringLiteral("/own/current.zip")).isSymLink());
    QVERIFY(staged.made().isAt(target));

    // A finished file is taken as it is, moved rather than copied.
    const QString finished = base + QStringLiteral("/own/download.tmp");
    QVERIFY(writeFile(finished, "downloaded"));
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
    QVERIFY(QFile::remove(swapped.stagingPath()));
    QVERIFY(writeFile(swapped.stagingPath(), "planted"));
    QVERIFY(!swapped.commit());
    QVERIFY(!QFileInfo::exists(base + QStringLiteral("/own/swapped.bin")));

    // Turned into a FIFO between prepare and commit: the node stays.
    FileDoor::StagedWrite late(QStringLiteral("own/late.bin"));
    QVERIFY(late.prepare());
    QVERIFY(plants::makeNode(QStringLiteral("fifo"), base + QStringLiteral("/own/late.bin")));
    QVERIFY(!late.commit());
    QCOMPARE(late.verdict().refusal, Refusal::NotRegular);
    QVERIFY(plants::isNode(QStringLiteral("fifo"), base + QStringLiteral("/own/late.bin")));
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
    QCOMPARE(contentOf(base + QStringLiteral("/victimdir/clip.wav")), QByteArray("victim's clip"));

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
