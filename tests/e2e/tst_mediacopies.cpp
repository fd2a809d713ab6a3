// The real program's temporary copies on a shared machine, on a tiny package
// of its own: with the copies folder planted by a neighbour, audio members
// still play, from a private folder beside it that one warning names, that
// goes with the program, and that a later start removes once its program
// was killed; and the page's own copies of both types land side by side in
// the temporary folder, readable by the user alone, never in a file another
// user planted there, however the page spells the name (the absolute
// "filedir" the program itself answered, "..", "//").

#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kTimeoutMs = 180000;
// "nobody", or another user when the test runs as "nobody" (for the copies
// folder that another user made).
const uid_t kOtherUser = ::geteuid() == 65534 ? 65533 : 65534;

const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Media copies</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('MEDIACOPIES ' + line); }
function play(members, next) {
    if (next === members.length) {
        report('READY');
        return;
    }
    var audio = new Audio();
    audio.preload = 'auto';
    audio.oncanplaythrough = function () {
        audio.oncanplaythrough = null;
        report('MEDIA LOADED ' + members[next]);
        play(members, next + 1);
    };
    audio.onerror = function () { report('MEDIA FAILED ' + members[next] + ' ' + (audio.error && audio.error.code)); };
    audio.src = members[next];
    audio.load();
}
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        shell.invokeJSCall.connect(function (name, data) {
            if (name !== 'fsItemsCopyFinish')
                return;
            ['page', 'media', 'planted'].forEach(function (key) {
                report('COPY ' + key + ' ' + data[key].code + ' ' + (data[key].filedir || '-'));
            });
            play(['media/one.wav', 'media/two.wav'], 0);
        });
        shell.fsItemsCopy('copies', {
            page: { from: '/wrapper/wrapper/index.html', to: 'lesson/index.html', type: 'normal' },
            media: { from: '/wrapper/wrapper/media/three.wav', to: 'lesson/three.wav', type: 'temporary' },
            planted: { from: '/wrapper/wrapper/media/three.wav', to: 'planted.wav' }
        });
    });
};
</script></head><body>media copies</body></html>
)";

// A page that learns the temporary folder from the "filedir" of a first copy
// and then copies into names planted there, spelt from that absolute path.
const QByteArray kTargetsIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Copy targets</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('COPYTARGETS ' + line); }
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var keys = ['file', 'link', 'folder', 'fifo', 'dots', 'member', 'mine'];
        shell.invokeJSCall.connect(function (name, data) {
            if (name !== 'fsItemsCopyFinish')
                return;
            if (data.uuid === 'first') {
                var dir = data.first.filedir;
                var from = '/wrapper/wrapper/media/three.wav';
                shell.fsItemsCopy('planted', {
                    file: { from: from, to: dir + '/planted.wav' },
                    link: { from: from, to: dir + '/planted-link.wav', type: 'temporary' },
                    folder: { from: from, to: dir + '/neighbour/clip.wav' },
                    fifo: { from: from, to: dir + '/fifo.wav', location: 'local' },
                    dots: { from: from, to: dir + '/..//' + dir.split('/').pop() + '//planted.wav', type: 'temporary' },
                    member: { from: '/wrapper/wrapper/index.html', to: dir + '/planted.wav', location: 'local' },
                    mine: { from: from, to: dir + '/mine.wav' }
                });
                return;
            }
            keys.forEach(function (key) { report('COPY ' + key + ' ' + data[key].code); });
            report('DONE');
        });
        shell.fsItemsCopy('first', {
            first: { from: '/wrapper/wrapper/index.html', to: 'first.html' }
        });
    });
};
</script></head><body>copy targets</body></html>
)";

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

uid_t ownerOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

QString copiesRoot(const QString& temp)
{
    return temp + QStringLiteral("/Parloria-copies-") + QString::number(::geteuid());
}

// The program folders beside the root, "<root>-XXXXXX".
QStringList foldersBeside(const QString& temp)
{
    const QString prefix = QFileInfo(copiesRoot(temp)).fileName() + QLatin1Char('-');
    return QDir(temp).entryList({prefix + QStringLiteral("??????")}, QDir::Dirs | QDir::NoDotAndDotDot | QDir::Hidden);
}

} // namespace

class TestMediaCopies : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QByteArray one;
    QByteArray two;
    QByteArray three; // copied by the page only
    QString archive;
    QString targetsArchive;
    std::unique_ptr<NeighbourUser> neighbour;

    bool setUp(ProgramHarness& harness, const QString& dataBin = QString())
    {
        if (!harness.isValid() || !harness.setDataBin(dataBin.isEmpty() ? archive : dataBin)
            || !harness.setConfig("[visual]\nProductName=Media copies\nStageX=640\nStageY=480\n\n"
                                  "[wrapper]\narchiveManager=zip\nencrypted=false\n"))
            return false;
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        return true;
    }

    // Starts the program and waits until its page has loaded both media
    // members; null (with the reason in `why`) when it does not get there.
    static QProcess* startUntilReady(ProgramHarness& harness, QString* why)
    {
        const int before = harness.log().size();
        QProcess* program = harness.start();
        if (!program) {
            *why = QStringLiteral("the program did not start");
            return nullptr;
        }
        const bool ended = ProgramHarness::waitFor([&]() {
            const QString log = harness.log().mid(before);
            return program->state() == QProcess::NotRunning || log.contains(QStringLiteral("MEDIACOPIES READY"))
                   || log.contains(QStringLiteral("MEDIACOPIES MEDIA FAILED"));
        }, kTimeoutMs);
        if (!ended || !harness.log().mid(before).contains(QStringLiteral("MEDIACOPIES READY"))) {
            *why = QStringLiteral("the page did not get ready: ") + harness.describe(program);
            return nullptr;
        }
        return program;
    }

    static bool ends(ProgramHarness& harness, QProcess* program, QString* why)
    {
        ::kill(pid_t(program->processId()), SIGTERM);
        if (program->waitForFinished(kTimeoutMs))
            return true;
        *why = QStringLiteral("still running after SIGTERM: ") + harness.describe(program);
        return false;
    }

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        one = wavSound(400, 101);
        two = wavSound(400, 202);
        three = wavSound(400, 303);
        archive = work.filePath(QStringLiteral("data.zip"));
        QVERIFY(writeZipFixture(archive, {{QStringLiteral("wrapper/wrapper/index.html"), kIndex},
                                          {QStringLiteral("wrapper/wrapper/media/one.wav"), one},
                                          {QStringLiteral("wrapper/wrapper/media/two.wav"), two},
                                          {QStringLiteral("wrapper/wrapper/media/three.wav"), three}}));
        targetsArchive = work.filePath(QStringLiteral("targets.zip"));
        QVERIFY(writeZipFixture(targetsArchive, {{QStringLiteral("wrapper/wrapper/index.html"), kTargetsIndex},
                                                 {QStringLiteral("wrapper/wrapper/media/three.wav"), three}}));
        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        neighbour.reset();
    }

    void mediaPlaysBesideAPlantedCopiesFolder_data()
    {
        QTest::addColumn<QString>("kind");
        QTest::newRow("another user's folder") << "foreign";
        QTest::newRow("a file") << "file";
    }

    void mediaPlaysBesideAPlantedCopiesFolder()
    {
        QFETCH(QString, kind);
        ProgramHarness harness;
        QVERIFY2(setUp(harness), qPrintable(harness.errorString()));
        const QString temp = harness.tempPath();
        const QString root = copiesRoot(temp);
        if (kind == QLatin1String("foreign")) {
            QVERIFY(QDir().mkpath(root));
            QCOMPARE(::chmod(QFile::encodeName(root).constData(), 0777), 0);
            if (::chown(QFile::encodeName(root).constData(), kOtherUser, kOtherUser) != 0)
                QSKIP("giving a folder to another user takes root");
        } else {
            QVERIFY(writeFile(root, "planted"));
        }

        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));

        // Both members were served from copies in one private folder beside
        // the planted one, which one warning names (and no other line).
        const QStringList beside = foldersBeside(temp);
        QCOMPARE(beside.size(), 1);
        const QString folder = temp + QLatin1Char('/') + beside.first();
        QCOMPARE(modeOf(folder), 0700);
        QCOMPARE(filesHolding(folder, one).size(), 1);
        QCOMPARE(filesHolding(folder, two).size(), 1);
        QCOMPARE(filesHolding(temp, two).size(), 1);
        const QRegularExpression warning(
            QStringLiteral("^\\[warning\\] default: The copies folder %1 is not used: .*%2 instead\\.\r$")
                .arg(QRegularExpression::escape(root), QRegularExpression::escape(folder)),
            QRegularExpression::MultilineOption);
        QCOMPARE(harness.log().count(warning), 1);
        // The root's name alone, not as the start of the folder beside it.
        const QRegularExpression rootNamed(QRegularExpression::escape(root) + QStringLiteral("(?![-\\w])"));
        QCOMPARE(harness.log().count(rootNamed), 1);

        // Killed, the program leaves its folder; the next start removes it,
        // and that start's own folder goes when it ends.
        harness.kill(program);
        QVERIFY(QFileInfo::exists(folder));
        program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        QVERIFY(!QFileInfo::exists(folder));
        QCOMPARE(foldersBeside(temp).size(), 1);
        QVERIFY2(ends(harness, program, &why), qPrintable(why));
        QCOMPARE(foldersBeside(temp), QStringList());
        QVERIFY(filesHolding(temp, two).isEmpty());

        // What the neighbour planted is as it was.
        if (kind == QLatin1String("foreign")) {
            QCOMPARE(ownerOf(root), kOtherUser);
            QCOMPARE(modeOf(root), 0777);
            QVERIFY(QDir(root).isEmpty());
        } else {
            QCOMPARE(readFile(root), QByteArray("planted"));
        }
    }

    // The page's copies of both types share the temporary folder, readable
    // by the user alone; a file another user planted there is not written.
    void pageCopiesGoToTheTemporaryFolder()
    {
        ProgramHarness harness;
        QVERIFY2(setUp(harness), qPrintable(harness.errorString()));
        const QString temp = harness.tempPath();
        // Everyone may write in it, as in /tmp.
        QVERIFY(plants::makeShared(temp));
        const QString planted = temp + QStringLiteral("/planted.wav");
        QVERIFY(writeFile(planted, "theirs"));
        QCOMPARE(::chmod(QFile::encodeName(planted).constData(), 0666), 0);
        const bool foreign = neighbour->own(planted);

        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        const QString lesson = QDir(temp).absoluteFilePath(QStringLiteral("lesson"));
        QVERIFY2(harness.log().contains(QStringLiteral("MEDIACOPIES COPY page 0 %1").arg(lesson)),
                 qPrintable(harness.describe(program)));
        QVERIFY2(harness.log().contains(QStringLiteral("MEDIACOPIES COPY media 0 %1").arg(lesson)),
                 qPrintable(harness.describe(program)));
        QCOMPARE(readFile(lesson + QStringLiteral("/index.html")), kIndex);
        QCOMPARE(readFile(lesson + QStringLiteral("/three.wav")), three);
        QCOMPARE(modeOf(lesson + QStringLiteral("/index.html")), 0600);
        QCOMPARE(modeOf(lesson + QStringLiteral("/three.wav")), 0600);

        // The self-deleting copy goes with the program, the other stays.
        QVERIFY2(ends(harness, program, &why), qPrintable(why));
        QVERIFY(!QFileInfo::exists(lesson + QStringLiteral("/three.wav")));
        QCOMPARE(readFile(lesson + QStringLiteral("/index.html")), kIndex);

        if (!foreign)
            QSKIP("giving a file to another user takes root: the planted file was this user's own");
        QVERIFY2(harness.log().contains(QStringLiteral("MEDIACOPIES COPY planted 605 -")), qPrintable(harness.log()));
        QVERIFY2(harness.log().contains(QStringLiteral("[warning] default: Write refused: %1 belongs to another user")
                                            .arg(QDir(temp).filePath(QStringLiteral("planted.wav")))),
                 qPrintable(harness.log()));
        QCOMPARE(readFile(planted), QByteArray("theirs"));
        QCOMPARE(ownerOf(planted), neighbour->uid());
    }

    // A neighbour swaps the folder that holds the page's self-deleting copy
    // for a link to a folder of the victim's holding a file of the same
    // name: the program's end removes its own copy only, never the
    // victim's file behind the link.
    void swappedFolderKeepsTheVictimsFile()
    {
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        ProgramHarness harness;
        QVERIFY2(setUp(harness), qPrintable(harness.errorString()));
        const QString temp = harness.tempPath();
        QVERIFY(plants::makeShared(temp));
        const QString victim = work.filePath(QStringLiteral("swap-victim"));
        QVERIFY(writeFile(victim + QStringLiteral("/three.wav"), "the victim's"));

        QString why;
        QProcess* program = startUntilReady(harness, &why);
        QVERIFY2(program, qPrintable(why));
        const QString lesson = QDir(temp).absoluteFilePath(QStringLiteral("lesson"));
        QVERIFY2(harness.log().contains(QStringLiteral("MEDIACOPIES COPY media 0 %1").arg(lesson)),
                 qPrintable(harness.describe(program)));
        QVERIFY(QDir().rename(lesson, lesson + QStringLiteral(".moved")));
        QVERIFY(QFile::link(victim, lesson));
        QVERIFY(neighbour->own(lesson));

        QVERIFY2(ends(harness, program, &why), qPrintable(why));
        QCOMPARE(readFile(victim + QStringLiteral("/three.wav")), QByteArray("the victim's"));
    }

    // The page spells the planted names from the absolute "filedir" the
    // program answered (plain, with "//" and ".."), for both types and both
    // locations: each answers 605 and the plant, and what lies behind it,
    // stays as it was; the user's own new copy there is made.
    void absoluteTargetsIntoPlantsAre605()
    {
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        ProgramHarness harness;
        QVERIFY2(setUp(harness, targetsArchive), qPrintable(harness.errorString()));
        const QString temp = harness.tempPath();
        QVERIFY(plants::makeShared(temp));
        const QString victim = work.filePath(QStringLiteral("victim"));
        QVERIFY(writeFile(victim + QStringLiteral("/clip.wav"), "the victim's"));
        const QString planted = temp + QStringLiteral("/planted.wav");
        QVERIFY(writeFile(planted, "theirs"));
        QCOMPARE(::chmod(QFile::encodeName(planted).constData(), 0666), 0);
        QVERIFY(neighbour->own(planted));
        const QString link = temp + QStringLiteral("/planted-link.wav");
        QVERIFY(QFile::link(victim + QStringLiteral("/clip.wav"), link));
        QVERIFY(neighbour->own(link));
        const QString folder = temp + QStringLiteral("/neighbour");
        QVERIFY(QDir().mkpath(folder));
        QCOMPARE(::chmod(QFile::encodeName(folder).constData(), 0777), 0);
        QVERIFY(neighbour->own(folder));
        const QString fifo = temp + QStringLiteral("/fifo.wav");
        QVERIFY(plants::makeNode(QStringLiteral("fifo"), fifo, 0666));

        QProcess* program = harness.start();
        QVERIFY(program);
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("COPYTARGETS DONE")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
        const QString log = harness.log();
        for (const char* key : {"file", "link", "folder", "fifo", "dots", "member"})
            QVERIFY2(log.contains(QStringLiteral("COPYTARGETS COPY %1 605").arg(QLatin1String(key))), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("COPYTARGETS COPY mine 0")), qPrintable(log));
        // Each refusal leaves one line that says which path and why.
        for (const QString& line : {QStringLiteral("Write refused: %1 is a FIFO.").arg(fifo),
                                    QStringLiteral("Write refused: %1 belongs to another user").arg(planted)})
            QVERIFY2(log.count(line) == 1, qPrintable(line + QStringLiteral("\n") + log));
        QString why;
        QVERIFY2(ends(harness, program, &why), qPrintable(why));

        QCOMPARE(readFile(planted), QByteArray("theirs"));
        QCOMPARE(ownerOf(planted), neighbour->uid());
        QCOMPARE(modeOf(planted), 0666);
        QCOMPARE(QFile::symLinkTarget(link), victim + QStringLiteral("/clip.wav"));
        QCOMPARE(readFile(victim + QStringLiteral("/clip.wav")), QByteArray("the victim's"));
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::NoDotAndDotDot), QStringList{QStringLiteral("clip.wav")});
        QVERIFY(QDir(folder).isEmpty());
        QCOMPARE(ownerOf(folder), neighbour->uid());
        QVERIFY(plants::isNode(QStringLiteral("fifo"), fifo));
        QCOMPARE(readFile(temp + QStringLiteral("/mine.wav")), three);
        QCOMPARE(modeOf(temp + QStringLiteral("/mine.wav")), 0600);
    }
};

QTEST_GUILESS_MAIN(TestMediaCopies)
#include "tst_mediacopies.moc"
