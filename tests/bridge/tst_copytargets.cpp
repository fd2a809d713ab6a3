// Where the page's copies and the shell's media copies may be written, and
// what their end removes, on a shared machine: whatever the spelling of the
// target, nothing another user planted (and nothing behind it) is written,
// a device or a FIFO is never opened, and a copy removed at the end is
// removed only while it is still the file that was made.

#include "bridge/JSInterface.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/FakeArchive.h"
#include "tests/support/NeighbourUser.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <sys/stat.h>
#include <unistd.h>

namespace {

struct stat statOf(const QString& path)
{
    struct stat info {};
    if (::lstat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

int modeOf(const QString& path)
{
    const struct stat info = statOf(path);
    return info.st_mode ? int(info.st_mode & 07777) : -1;
}

QString linkTarget(const QString& path)
{
    return QFile::symLinkTarget(path);
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot,
                                  QDir::Name);
}

const QByteArray kVictim = "the victim's own recording";

} // namespace

class TestCopyTargets : public QObject
{
    Q_OBJECT

    QTemporaryDir sandbox;
    QString temp;     // the temporary folder: shared, as /tmp is
    QString contents; // the contents folder, private; its "shared" folder is not
    QString victim;   // a folder of someone's whom a neighbour wants to harm
    QString nullNode; // a node like /dev/null's, in the test's own folder
    FakeArchive* archive = nullptr;
    JSInterface* service = nullptr;
    PageAnswers* answers = nullptr;
    // The throwaway neighbour, made for this test and removed after it.
    std::unique_ptr<NeighbourUser> neighbour;

    QString source() const { return sandbox.filePath(QStringLiteral("src.txt")); }

    // The folder in which a location's plants lie, and its name relative to
    // the location's own folder.
    QString base(const QString& location) const
    {
        return location == QLatin1String("local") ? contents + QStringLiteral("/shared") : temp;
    }

    static QString relativeBase(const QString& location)
    {
        return location == QLatin1String("local") ? QStringLiteral("shared/") : QString();
    }

    // `name` (below the location's base) spelt the way `spelling` says.
    QString spell(const QString& location, const QString& spelling, const QString& name) const
    {
        if (spelling == QLatin1String("relative"))
            return relativeBase(location) + name;
        if (spelling == QLatin1String("absolute"))
            return base(location) + QLatin1Char('/') + name;
        if (spelling == QLatin1String("own link"))
            return sandbox.filePath(QStringLiteral("link-") + location) + QLatin1Char('/') + name;
        if (spelling == QLatin1String("dots"))
            return relativeBase(location) + QStringLiteral("own/../") + name;
        // "slashes"
        return QString(base(location) + QLatin1Char('/') + name).replace(QLatin1Char('/'), QStringLiteral("//"));
    }

    QVariantMap pageCopy(const QString& to, const QString& location, const QString& type)
    {
        service->fsItemsCopy(QStringLiteral("u"),
                             QVariantMap{{QStringLiteral("k"), QVariantMap{{QStringLiteral("from"), source()},
                                                                           {QStringLiteral("to"), to},
                                                                           {QStringLiteral("location"), location},
                                                                           {QStringLiteral("type"), type}}}});
        return answers->latest(QStringLiteral("fsItemsCopyFinish")).value(QStringLiteral("k")).toMap();
    }

    void newService()
    {
        service = new JSInterface(archive);
        answers = new PageAnswers(*service);
    }

    // The end of the program for its copies: the service object goes.
    void endService()
    {
        delete answers;
        answers = nullptr;
        delete service;
        service = nullptr;
    }

    bool giveToNeighbour(const QString& path, bool folder = false)
    {
        if (folder && ::chmod(QFile::encodeName(path).constData(), 0777) != 0)
            return false;
        return neighbour->own(path);
    }

    void skipWithoutNeighbour()
    {
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
    }

    void resetVictim()
    {
        QDir(victim).removeRecursively();
        QVERIFY(writeFile(victim + QStringLiteral("/clip.wav"), kVictim));
    }

    void checkVictim()
    {
        QCOMPARE(readFile(victim + QStringLiteral("/clip.wav")), kVictim);
        QCOMPARE(entriesOf(victim), QStringList{QStringLiteral("clip.wav")});
    }

    // Removes what a test put in the bases (the bases and their "own"
    // folders stay).
    void clearBases()
    {
        for (const QString& location : {QStringLiteral("temporary"), QStringLiteral("local")}) {
            const QString folder = base(location);
            for (const QString& entry : entriesOf(folder)) {
                const QString path = folder + QLatin1Char('/') + entry;
                if (entry == QLatin1String("own") || entry == QLatin1String("shared"))
                    continue;
                if (QFileInfo(path).isDir() && !QFileInfo(path).isSymLink())
                    QDir(path).removeRecursively();
                else
                    QFile::remove(path);
            }
            for (const QString& entry : entriesOf(folder + QStringLiteral("/own")))
                QFile::remove(folder + QStringLiteral("/own/") + entry);
        }
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        // The neighbour may look into the sandbox, as into /tmp.
        QCOMPARE(::chmod(QFile::encodeName(sandbox.path()).constData(), 0755), 0);
        temp = sandbox.filePath(QStringLiteral("tmp"));
        contents = sandbox.filePath(QStringLiteral("contents"));
        victim = sandbox.filePath(QStringLiteral("victim"));
        for (const QString& folder : {temp, contents + QStringLiteral("/shared"), temp + QStringLiteral("/own"),
                                      contents + QStringLiteral("/shared/own")})
            QVERIFY(QDir().mkpath(folder));
        // Folders that everyone may write in, with the sticky bit, as /tmp.
        QVERIFY(plants::makeShared(temp));
        QVERIFY(plants::makeShared(contents + QStringLiteral("/shared")));
        QCOMPARE(::chmod(QFile::encodeName(temp + QStringLiteral("/own")).constData(), 0700), 0);
        QCOMPARE(::chmod(QFile::encodeName(contents + QStringLiteral("/shared/own")).constData(), 0700), 0);
        // The user's own links to both bases.
        QVERIFY(QFile::link(temp, sandbox.filePath(QStringLiteral("link-temporary"))));
        QVERIFY(QFile::link(contents + QStringLiteral("/shared"), sandbox.filePath(QStringLiteral("link-local"))));
        qputenv("TMPDIR", QFile::encodeName(temp));
        QCOMPARE(QDir::tempPath(), QDir(temp).absolutePath());
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set(QStringLiteral("contentsPath"), contents);
        paths->set(QStringLiteral("wrapperRootPath"), sandbox.filePath(QStringLiteral("wrapper/wrapper/")));
        QVERIFY(writeFile(source(), "the decrypted member"));

        // A node like /dev/null's (1, 3) in a folder of the test's own.
        nullNode = sandbox.filePath(QStringLiteral("nodes/null"));
        QVERIFY(QDir().mkpath(QFileInfo(nullNode).absolutePath()));
        if (!plants::makeNode(QStringLiteral("device"), nullNode, 0666))
            nullNode.clear();

        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        neighbour.reset();
    }

    void init()
    {
        archive = new FakeArchive;
        archive->members.insert(QStringLiteral("media/clip.wav"), "the decrypted member");
        newService();
        resetVictim();
    }

    void cleanup()
    {
        endService();
        delete archive;
        archive = nullptr;
        clearBases();
    }

    // Over every spelling of the target, in both locations: what another
    // user planted in a folder others write in, and a device or a FIFO
    // anywhere, is refused with 605 by the page's copies of both types and
    // by the shell's media copies, and it (and what lies behind it) stays
    // as it was. The user's own copies and links there still work after.
    void plantsAreNeverWritten_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("spelling");
        QTest::addColumn<QString>("plant");
        for (const char* location : {"temporary", "local"})
            for (const char* spelling : {"relative", "absolute", "own link", "dots", "slashes"})
                for (const char* plant : {"neighbour's file", "neighbour's link", "neighbour's folder", "FIFO",
                                          "device behind a link"})
                    QTest::addRow("%s, %s, %s", location, spelling, plant)
                        << QString::fromLatin1(location) << QString::fromLatin1(spelling) << QString::fromLatin1(plant);
    }

    void plantsAreNeverWritten()
    {
        QFETCH(QString, location);
        QFETCH(QString, spelling);
        QFETCH(QString, plant);
        const QString folder = base(location);
        const bool foreign = plant.startsWith(QLatin1String("neighbour"));
        if (foreign)
            skipWithoutNeighbour();
        const QString name = plant == QLatin1String("neighbour's folder") ? QStringLiteral("lesson/clip.wav")
                                                                          : QStringLiteral("planted.wav");
        const QString planted = folder + QStringLiteral("/planted.wav");
        const QByteArray plantedName = QFile::encodeName(planted);
        if (plant == QLatin1String("neighbour's file")) {
            QVERIFY(writeFile(planted, "theirs"));
            QCOMPARE(::chmod(plantedName.constData(), 0666), 0);
            QVERIFY(giveToNeighbour(planted));
        } else if (plant == QLatin1String("neighbour's link")) {
            QVERIFY(QFile::link(victim + QStringLiteral("/clip.wav"), planted));
            QVERIFY(giveToNeighbour(planted));
        } else if (plant == QLatin1String("neighbour's folder")) {
            QVERIFY(QDir().mkpath(folder + QStringLiteral("/lesson")));
            QVERIFY(giveToNeighbour(folder + QStringLiteral("/lesson"), true));
        } else if (plant == QLatin1String("FIFO")) {
            QVERIFY(plants::makeNode(QStringLiteral("fifo"), planted, 0666));
        } else {
            if (nullNode.isEmpty())
                QSKIP("making a device node needs root (mknod)");
            QVERIFY(QFile::link(nullNode, planted));
        }
        const QString top = folder + QLatin1Char('/') + name.section(QLatin1Char('/'), 0, 0);
        const QByteArray before = plants::describe(top);
        const QByteArray nodeBefore = plants::describe(nullNode);

        const QString to = spell(location, spelling, name);
        for (const QString& type : {QStringLiteral("normal"), QStringLiteral("temporary")}) {
            QCOMPARE(pageCopy(to, location, type), (QVariantMap{{QStringLiteral("code"), 605}}));
        }
        QVariantMap member;
        QCOMPARE(service->copyArchiveMember(QStringLiteral("/media/clip.wav"), QStringLiteral("media/clip.wav"), to,
                                            location, QStringLiteral("normal"), member, true),
                 605);
        QVERIFY(member.isEmpty());

        // The plant, and what lies behind it, as they were.
        QCOMPARE(plants::describe(top), before);
        checkVictim();
        if (plant == QLatin1String("neighbour's file"))
            QCOMPARE(readFile(planted), QByteArray("theirs"));
        else if (plant == QLatin1String("neighbour's link"))
            QCOMPARE(linkTarget(planted), victim + QStringLiteral("/clip.wav"));
        else if (plant == QLatin1String("neighbour's folder"))
            QCOMPARE(entriesOf(folder + QStringLiteral("/lesson")), QStringList());
        else if (plant == QLatin1String("device behind a link")) {
            QVERIFY(plants::isNode(QStringLiteral("device"), nullNode));
            QCOMPARE(plants::describe(nullNode), nodeBefore);
            QCOMPARE(linkTarget(planted), nullNode);
        }

        // The user's own copies and links, spelt the same way, still work:
        // a new copy, an earlier one written again, a link followed.
        QVERIFY(QFile::link(folder + QStringLiteral("/own/linked.wav"), folder + QStringLiteral("/mine-link.wav")));
        for (const QString& own : {QStringLiteral("mine.wav"), QStringLiteral("mine.wav"), QStringLiteral("mine-link.wav")}) {
            const QVariantMap result = pageCopy(spell(location, spelling, own), location, QStringLiteral("normal"));
            QCOMPARE(result.value(QStringLiteral("code")).toInt(), 0);
            QCOMPARE(result.value(QStringLiteral("size")).toLongLong(), qint64(20));
        }
        QCOMPARE(readFile(folder + QStringLiteral("/mine.wav")), QByteArray("the decrypted member"));
        QCOMPARE(readFile(folder + QStringLiteral("/own/linked.wav")), QByteArray("the decrypted member"));
        QVERIFY(S_ISLNK(statOf(folder + QStringLiteral("/mine-link.wav")).st_mode));
    }

    // A copy removed at the end is removed only while it is still the file
    // made: swapped afterwards for a neighbour's link (the copy itself, or
    // its folder), what the link leads to stays, whether the end is the
    // program's, a copy of the same "from" elsewhere, or one into the
    // swapped name (which is refused and keeps the old copy held).
    void endRemovesOnlyTheFileMade_data()
    {
        QTest::addColumn<QString>("location");
        QTest::addColumn<QString>("swapped");
        QTest::addColumn<QString>("end");
        for (const char* location : {"temporary", "local"})
            for (const char* swapped : {"folder", "copy"})
                for (const char* end : {"program", "copy again", "copy again into the swapped name"})
                    QTest::addRow("%s, %s swapped, %s", location, swapped, end)
                        << QString::fromLatin1(location) << QString::fromLatin1(swapped) << QString::fromLatin1(end);
    }

    void endRemovesOnlyTheFileMade()
    {
        QFETCH(QString, location);
        QFETCH(QString, swapped);
        QFETCH(QString, end);
        skipWithoutNeighbour();
        const QString folder = base(location);
        // The copy in a folder of its own, or right in the shared folder.
        const bool inFolder = swapped == QLatin1String("folder");
        const QString name = inFolder ? QStringLiteral("lesson/clip.wav") : QStringLiteral("clip.wav");
        const QString to = relativeBase(location) + name;
        const QVariantMap made = pageCopy(to, location, QStringLiteral("temporary"));
        QCOMPARE(made.value(QStringLiteral("code")).toInt(), 0);
        const QString copy = folder + QLatin1Char('/') + name;
        QCOMPARE(made.value(QStringLiteral("filepath")).toString(), copy);

        if (inFolder) {
            const QString lesson = folder + QStringLiteral("/lesson");
            QVERIFY(QFile::rename(lesson, folder + QStringLiteral("/lesson-moved")));
            QVERIFY(QFile::link(victim, lesson));
            QVERIFY(giveToNeighbour(lesson));
        } else {
            QVERIFY(QFile::rename(copy, folder + QStringLiteral("/moved.wav")));
            QVERIFY(QFile::link(victim + QStringLiteral("/clip.wav"), copy));
            QVERIFY(giveToNeighbour(copy));
        }

        if (end == QLatin1String("copy again")) {
            const QVariantMap again = pageCopy(relativeBase(location) + QStringLiteral("again.wav"), location,
                                               QStringLiteral("temporary"));
            QCOMPARE(again.value(QStringLiteral("code")).toInt(), 0);
            checkVictim();
        } else if (end == QLatin1String("copy again into the swapped name")) {
            QCOMPARE(pageCopy(to, location, QStringLiteral("temporary")), (QVariantMap{{QStringLiteral("code"), 605}}));
            checkVictim();
        }
        endService();
        checkVictim();
        newService();
    }

    // Copying the same "from" again into the very file of the copy held
    // (written in place, however it is spelt) keeps that file: the old
    // holder does not remove what the new copy wrote. The end removes it.
    void copyAgainIntoTheSameFileKeepsIt_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("relative") << "relative";
        QTest::newRow("absolute") << "absolute";
        QTest::newRow("own link") << "own link";
        QTest::newRow("dots") << "dots";
        QTest::newRow("slashes") << "slashes";
    }

    void copyAgainIntoTheSameFileKeepsIt()
    {
        QFETCH(QString, spelling);
        const QString path = temp + QStringLiteral("/same.wav");
        QCOMPARE(pageCopy(QStringLiteral("same.wav"), QStringLiteral("temporary"), QStringLiteral("temporary"))
                     .value(QStringLiteral("code")).toInt(),
                 0);
        const ino_t inode = statOf(path).st_ino;
        QVERIFY(writeFile(source(), "a second version"));
        const QVariantMap again = pageCopy(spell(QStringLiteral("temporary"), spelling, QStringLiteral("same.wav")),
                                           QStringLiteral("temporary"), QStringLiteral("temporary"));
        QVERIFY(writeFile(source(), "the decrypted member"));
        QCOMPARE(again.value(QStringLiteral("code")).toInt(), 0);
        QCOMPARE(statOf(path).st_ino, inode);
        QCOMPARE(readFile(path), QByteArray("a second version"));
        endService();
        QVERIFY(!QFileInfo::exists(path));
        newService();
    }

    // A new file made through the user's own link that leads nowhere yet,
    // in the temporary folder, is readable by the user alone, whatever the
    // umask and whatever the spelling.
    void newFileThroughOwnDanglingLinkIsPrivate_data()
    {
        QTest::addColumn<QString>("spelling");
        QTest::newRow("relative") << "relative";
        QTest::newRow("absolute") << "absolute";
        QTest::newRow("own link") << "own link";
    }

    void newFileThroughOwnDanglingLinkIsPrivate()
    {
        QFETCH(QString, spelling);
        QVERIFY(QFile::link(temp + QStringLiteral("/made.wav"), temp + QStringLiteral("/dangling.wav")));
        const mode_t previous = ::umask(0);
        const QVariantMap result = pageCopy(spell(QStringLiteral("temporary"), spelling, QStringLiteral("dangling.wav")),
                                            QStringLiteral("temporary"), QStringLiteral("normal"));
        ::umask(previous);
        QCOMPARE(result.value(QStringLiteral("code")).toInt(), 0);
        QCOMPARE(modeOf(temp + QStringLiteral("/made.wav")), 0600);
        QCOMPARE(readFile(temp + QStringLiteral("/made.wav")), QByteArray("the decrypted member"));
    }
};

QTEST_GUILESS_MAIN(TestCopyTargets)
#include "tst_copytargets.moc"
