// Every writer of the page and both packers, run by an ordinary user (not
// root, umask 002, a group of its own and a team group shared with a
// teammate) on the places such a user writes to: what each answers and the
// mode of what it wrote. What the user may write is written, as the system
// would let it; what the user protected, and whatever another user could
// change in a folder others may write in, is left as it was.
//
// The test runs as root to make the users and the places; each row runs
// its writer in a process of the user's own (writer-probe, or the packer
// itself) and looks at the result from outside.

#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QTemporaryDir>
#include <QtTest>

#include <functional>
#include <memory>

#include <sys/stat.h>
#include <unistd.h>

namespace {

const mode_t userMask = 002;
const int runTimeoutMs = 30000;
const QByteArray oldContent = "old content";

// A writer as the table names it, with the answers it gives when it wrote
// and when it refused the target.
struct Writer
{
    QString name;
    QString wrote;
    QString refused;
};

const QList<Writer>& writers()
{
    static const QList<Writer> all{
        {"copy member", "fsItemsCopyFinish code 0", "fsItemsCopyFinish code 605"},
        {"copy file", "fsItemsCopyFinish code 0", "fsItemsCopyFinish code 605"},
        {"extract", "zipListContentsDone code 0", "zipListContentsDone code -1000"},
        {"add", "zipAddFilesDone code 0", "zipAddFilesFail code -1000"},
        {"create", "zipAddFilesDone code 0", "zipAddFilesFail code -1000"},
        {"compress", "zipCompressDirectoryDone", "zipCompressDirectoryFail"},
        {"download", "fileDownloadFinish", "fileDownloadError code 602"},
        {"storage", "initializePluginDone", "initializePluginFail"},
        {"record", "recordAudioDone", "recordAudioError code 1"},
        {"unzip", "archiveUnzipFinish", "archiveUnzipError code 4"},
        {"kelpak-pack", "exit 0", "exit 2"},
        {"package-builder", "exit 0", "exit 2"},
    };
    return all;
}

bool isPacker(const QString& writer)
{
    return writer == QLatin1String("kelpak-pack") || writer == QLatin1String("package-builder");
}

// The places, one a row, with what each writer should do there, in the
// order of writers(): "<mode>" (octal) when it writes the target and leaves
// it with that mode, "kept" when it refuses and leaves everything as it was.
struct PlaceRow
{
    QString place;
    QStringList cells;
};

const QList<PlaceRow>& table()
{
    // clang-format off
    //          copy member copy file extract add    create compress download storage record unzip  kelpak-pack package-builder
    static const QList<PlaceRow> rows{
        {"0711 on the way",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"own 0444 file",
                 {"kept",     "kept",   "kept", "kept", "kept", "kept", "kept",  "kept", "kept", "kept", "kept", "kept"}},
        {"own 0775 folder",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"own file with a second name",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"another user's link in their 0755 folder",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"teammate's 0664 file in a 2775 team folder",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"new file in a 2775 team folder",
                 {"0664",     "0664",   "0777", "0664", "0664", "0664", "0664",  "0664", "0664", "0664", "0664", "0664"}},
        {"another user's file in a sticky folder",
                 {"kept",     "kept",   "kept", "kept", "kept", "kept", "kept",  "kept", "kept", "kept", "kept", "kept"}},
        {"another user's link in a sticky folder",
                 {"kept",     "kept",   "kept", "kept", "kept", "kept", "kept",  "kept", "kept", "kept", "kept", "kept"}},
        {"another user's folder in a sticky folder",
                 {"kept",     "kept",   "kept", "kept", "kept", "kept", "kept",  "kept", "kept", "kept", "kept", "kept"}},
        {"new file in a sticky folder",
                 {"0600",     "0600",   "0600", "0664", "0600", "0600", "0600",  "0600", "0600", "0600", "0600", "0600"}},
    };
    // clang-format on
    return rows;
}

struct stat statOf(const QString& path)
{
    struct stat info {};
    if (::stat(QFile::encodeName(path).constData(), &info) != 0)
        info.st_mode = 0;
    return info;
}

bool setMode(const QString& path, mode_t mode)
{
    return ::chmod(QFile::encodeName(path).constData(), mode) == 0;
}

QStringList entriesOf(const QString& folder)
{
    return QDir(folder).entryList(QDir::AllEntries | QDir::System | QDir::Hidden | QDir::NoDotAndDotDot, QDir::Name);
}

} // namespace

class TestOrdinaryUser : public QObject
{
    Q_OBJECT

    QTemporaryDir sandbox;
    std::unique_ptr<NeighbourGroup> team;
    std::unique_ptr<NeighbourUser> user;     // the ordinary user the writers run as
    std::unique_ptr<NeighbourUser> teammate; // in the team with the user
    std::unique_ptr<NeighbourUser> stranger; // in no group with the user
    QString supplies;
    QString home;
    int rooms = 0;
    // What the last writer run said besides its answer.
    QString said;

    // A folder made for `owner` (and `group`) with `mode`.
    bool makeFolder(const QString& path, const NeighbourUser& owner, mode_t mode, gid_t group = gid_t(-1))
    {
        return QDir().mkpath(path) && owner.own(path, group) && setMode(path, mode);
    }

    // The file a writer finds at an existing target: an archive to add to
    // for "add", an empty database for "storage", some text for the others.
    bool makeTargetFile(const QString& path, const QString& writer, const NeighbourUser& owner, mode_t mode,
                        gid_t group = gid_t(-1))
    {
        const bool made = writer == QLatin1String("add")       ? writeZipFixture(path, {{"old.txt", oldContent}})
                          : writer == QLatin1String("storage") ? writeFile(path, QByteArray())
                                                               : writeFile(path, oldContent);
        return made && owner.own(path, group) && setMode(path, mode);
    }

    // Makes `place` in the new folder `room` for `writer` and returns the
    // target the writer is given; `watched` gets what must stay as it is
    // when the writer refuses.
    QString makePlace(const QString& place, const QString& room, const QString& writer, QStringList* watched)
    {
        const QString own = room + "/own";
        const QString team = room + "/team";
        const QString sticky = room + "/sticky";
        QString target;
        bool made = makeFolder(own, *user, 0775);
        // Whether something stands at the target (or in its way) already.
        bool planted = false;
        if (place == "0711 on the way") {
            made = made && QDir().mkpath(room + "/pass") && setMode(room + "/pass", 0711)
                   && makeFolder(room + "/pass/mine", *user, 0775);
            target = room + "/pass/mine/target";
        } else if (place == "own 0444 file") {
            target = own + "/target";
            made = made && makeTargetFile(target, writer, *user, 0444);
            planted = true;
        } else if (place == "own 0775 folder") {
            target = own + "/target";
        } else if (place == "own file with a second name") {
            target = own + "/target";
            made = made && makeTargetFile(target, writer, *user, 0664)
                   && ::link(QFile::encodeName(target).constData(), QFile::encodeName(own + "/second").constData()) == 0;
            planted = true;
        } else if (place == "another user's link in their 0755 folder") {
            made = made && makeFolder(room + "/theirs", *stranger, 0755) && QFile::link(own, room + "/theirs/link")
                   && stranger->own(room + "/theirs/link");
            target = room + "/theirs/link/target";
        } else if (place == "teammate's 0664 file in a 2775 team folder") {
            target = team + "/target";
            made = made && makeFolder(team, *teammate, 02775, this->team->gid())
                   && makeTargetFile(target, writer, *teammate, 0664, this->team->gid());
            planted = true;
        } else if (place == "new file in a 2775 team folder") {
            target = team + "/target";
            made = made && makeFolder(team, *teammate, 02775, this->team->gid());
        } else {
            made = made && QDir().mkpath(sticky) && setMode(sticky, 01777);
            planted = place != QLatin1String("new file in a sticky folder");
            if (place == "another user's file in a sticky folder") {
                target = sticky + "/target";
                made = made && makeTargetFile(target, writer, *stranger, 0666);
            } else if (place == "another user's link in a sticky folder") {
                // Leads to a file of the user's own, which the user may write.
                target = sticky + "/target";
                made = made && makeTargetFile(own + "/victim", writer, *user, 0664)
                       && QFile::link(own + "/victim", target) && stranger->own(target);
                *watched << own + "/victim";
            } else if (place == "another user's folder in a sticky folder") {
                made = made && makeFolder(sticky + "/theirs", *stranger, 0777);
                target = sticky + "/theirs/target";
            } else {
                target = sticky + "/target";
            }
        }
        // "add" needs an archive to add to: the user's own, where the place
        // has none.
        if (writer == QLatin1String("add") && !planted)
            made = made && makeTargetFile(target, writer, *user, 0664);
        if (!made)
            return QString();
        *watched << target << QFileInfo(target).path();
        return target;
    }

    // What the writer answered, as writer-probe prints it, or "exit <code>"
    // for a packer.
    QString runWriter(const QString& writer, const QString& target, const QString& room)
    {
        QProcessEnvironment environment;
        environment.insert("PATH", "/usr/bin:/bin");
        environment.insert("HOME", home);
        environment.insert("TMPDIR", home + "/tmp");
        environment.insert("XDG_RUNTIME_DIR", home + "/run");
        environment.insert("QT_QPA_PLATFORM", "offscreen");
        environment.insert("LANG", "C.UTF-8");
        if (isPacker(writer)) {
            const QString program = writer == QLatin1String("kelpak-pack") ? KELPAK_PACK_PATH : PACKAGE_BUILDER_PATH;
            const NeighbourUser::Run run =
                user->run(program, {supplies + "/package", target}, room, environment, userMask, runTimeoutMs);
            said = QString::fromLocal8Bit(run.err);
            return QStringLiteral("exit %1").arg(run.exitCode);
        }
        const NeighbourUser::Run run =
            user->run(WRITER_PROBE_PATH, {writer, target, supplies}, room, environment, userMask, runTimeoutMs);
        said = QString::fromLocal8Bit(run.err);
        return run.exitCode == 0 ? QString::fromLocal8Bit(run.out).trimmed()
                                 : QStringLiteral("probe failed with %1").arg(run.exitCode);
    }

    // What the file system holds at each watched path.
    static QList<QByteArray> describeAll(const QStringList& watched)
    {
        QList<QByteArray> descriptions;
        for (const QString& path : watched) {
            descriptions << plants::describe(path);
            if (QFileInfo(path).isDir())
                descriptions << entriesOf(path).join('/').toUtf8();
        }
        return descriptions;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        team = std::make_unique<NeighbourGroup>("team");
        if (!team->isValid())
            QSKIP(qPrintable(team->skipReason()));
        user = std::make_unique<NeighbourUser>("ou", QStringList{team->name()});
        teammate = std::make_unique<NeighbourUser>("mt", QStringList{team->name()});
        stranger = std::make_unique<NeighbourUser>();
        for (const NeighbourUser* made : {user.get(), teammate.get(), stranger.get()})
            QVERIFY2(made->isValid(), qPrintable(made->skipReason()));
        QVERIFY(user->groups().contains(team->gid()));

        // Everyone may look into the sandbox, as into a home folder.
        QVERIFY(setMode(sandbox.path(), 0755));
        // What runs as the user has the user's ids, groups and umask, and
        // nothing of root's.
        const NeighbourUser::Run who = user->run("/bin/sh", {"-c", "id -u; id -g; id -G; umask"}, sandbox.path(),
                                                 QProcessEnvironment(), userMask, runTimeoutMs);
        QCOMPARE(QString::fromLocal8Bit(who.out).split('\n', Qt::SkipEmptyParts),
                 (QStringList{QString::number(user->uid()), QString::number(user->gid()),
                              QStringLiteral("%1 %2").arg(user->gid()).arg(team->gid()), "0002"}));

        home = sandbox.filePath("home");
        for (const QString& folder : {home, home + "/tmp", home + "/run"})
            QVERIFY(makeFolder(folder, *user, 0700));
        // What the writers read: root's, and readable by all.
        supplies = sandbox.filePath("supplies");
        QVERIFY(writeFile(supplies + "/source", "fresh content"));
        QVERIFY(writeZipFixture(supplies + "/archive.zip", {{"target", "fresh content"}}));
        QVERIFY(writeFile(supplies + "/folder/lesson.txt", "fresh content"));
        QVERIFY(writeFile(supplies + "/package/wrapper/wrapper/index.html", "<html>fresh</html>"));
        const QStringList readable{supplies + "/source", supplies + "/archive.zip", supplies + "/folder/lesson.txt",
                                   supplies + "/package/wrapper/wrapper/index.html"};
        for (const QString& file : readable)
            QVERIFY(setMode(file, 0644));
        for (const QString& folder : {supplies, supplies + "/folder", supplies + "/package",
                                      supplies + "/package/wrapper", supplies + "/package/wrapper/wrapper"})
            QVERIFY(setMode(folder, 0755));
    }

    void placesTimesWriters_data()
    {
        QTest::addColumn<QString>("place");
        QTest::addColumn<QString>("writer");
        QTest::addColumn<QString>("expected");
        for (const PlaceRow& row : table()) {
            QCOMPARE(row.cells.size(), writers().size());
            for (int i = 0; i < writers().size(); ++i)
                QTest::addRow("%s: %s", qPrintable(row.place), qPrintable(writers().at(i).name))
                    << row.place << writers().at(i).name << row.cells.at(i);
        }
    }

    void placesTimesWriters()
    {
        QFETCH(QString, place);
        QFETCH(QString, writer);
        QFETCH(QString, expected);
        const Writer& what = *std::find_if(writers().begin(), writers().end(),
                                           [&](const Writer& w) { return w.name == writer; });
        const QString room = sandbox.filePath(QStringLiteral("room%1").arg(++rooms));
        QVERIFY(QDir().mkpath(room));
        QVERIFY(setMode(room, 0755));
        QStringList watched;
        const QString target = makePlace(place, room, writer, &watched);
        QVERIFY2(!target.isEmpty(), "the place cannot be made");
        const QList<QByteArray> before = describeAll(watched);
        const QString folder = QFileInfo(target).path();
        // What the folder should hold once the target is written.
        QStringList entriesAfter = entriesOf(folder);
        if (!entriesAfter.contains("target")) {
            entriesAfter << "target";
            entriesAfter.sort();
        }

        const QString answer = runWriter(writer, target, room);

        const QString expectedAnswer = expected == QLatin1String("kept") ? what.refused : what.wrote;
        QVERIFY2(answer == expectedAnswer,
                 qPrintable(QStringLiteral("answered \"%1\", not \"%2\"; it said:\n%3").arg(answer, expectedAnswer, said)));
        if (expected == QLatin1String("kept")) {
            QCOMPARE(describeAll(watched), before);
            return;
        }
        QVERIFY2(QFileInfo(target).isFile(), "nothing was written");
        QVERIFY2(readFile(target) != oldContent, "the target holds what it held");
        // Nothing else is left beside it.
        QCOMPARE(entriesOf(folder), entriesAfter);
        const struct stat written = statOf(target);
        // The team may use what is written in its folder.
        if (folder.endsWith("/team"))
            QCOMPARE(written.st_gid, team->gid());
        QCOMPARE(QString::number(written.st_mode & 07777, 8).rightJustified(4, '0'), expected);
    }

    // A folder that takes no new file, holding the user's own file: an
    // extraction writes that file in place, as the user may, and leaves
    // nothing beside it.
    void extractionWritesInPlaceWhereTheFolderTakesNoNewFile()
    {
        const QString room = sandbox.filePath("inplace");
        QVERIFY(QDir().mkpath(room) && setMode(room, 0755));
        const QString target = room + "/target";
        QVERIFY(makeTargetFile(target, "extract", *user, 0664));

        QCOMPARE(runWriter("extract", target, room), QStringLiteral("zipListContentsDone code 0"));
        QCOMPARE(readFile(target), QByteArray("fresh content"));
        QCOMPARE(int(statOf(target).st_mode & 07777), 0777);
        QCOMPARE(entriesOf(room), QStringList{"target"});
    }

    void cleanupTestCase()
    {
        // The users go before their group.
        stranger.reset();
        teammate.reset();
        user.reset();
        team.reset();
    }
};

QTEST_GUILESS_MAIN(TestOrdinaryUser)
#include "tst_ordinaryuser.moc"
