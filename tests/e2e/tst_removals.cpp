// The real program's removals and unzip targets on a shared machine, on a
// tiny package of its own whose page unzips and deletes in the user's home:
// a neighbour's link at an unzip target or on its way refuses the call with
// code 4 and nothing of the victim's is removed or made; a neighbour who
// swaps folders for links to the victim's folder and back, already while the
// calls start, costs the victim no file through fsItemsDelete or through the
// clearing of an unzip target; and what archiveUnzip makes in a folder others
// may write in is the user's alone, while elsewhere the umask decides.

#include "tests/support/FolderSwaps.h"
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

// Waits for the file "go" in the home folder (so that the neighbour's swaps
// are running before the first call), then runs its calls one after the
// other (an unzip refused as busy again) and reports each answer.
const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Removals</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('REMOVALS ' + line); }
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var home = '';
        var steps = [];
        var current = null;
        function next() {
            current = steps.shift();
            if (current)
                current();
            else
                report('DONE');
        }
        function unzip(name, target) {
            steps.push(function () { shell.archiveUnzip(name, home + '/lesson.zip', home + '/' + target); });
        }
        shell.invokeJSCall.connect(function (name, data) {
            if (name === 'fsContentsRootPathFinish') {
                home = data.home_path;
                report('READY ' + home);
                unzip('link-at-target', 'shared/lesson');
                unzip('link-on-the-way', 'shared/L/newsub');
                steps.push(function () { shell.fsItemsDelete('swapped', { k: home + '/arena-delete' }); });
                unzip('swapped', 'arena-unzip');
                unzip('shared', 'shared');
                unzip('fresh', 'shared/fresh');
                unzip('own', 'own/lesson');
                shell.fsItemsInfo('go', { k: home + '/go' });
            } else if (name === 'fsItemsInfoFinish') {
                if (data.k.exists)
                    next();
                else
                    setTimeout(function () { shell.fsItemsInfo('go', { k: home + '/go' }); }, 50);
            } else if (name === 'fsItemsDeleteFinish') {
                report('DELETE ' + data.uuid + ' ' + data.k.existed + ' ' + data.k.isDeleted);
                next();
            } else if (name === 'archiveUnzipFinish') {
                report('UNZIP ' + data.uuid + ' finish');
                next();
            } else if (name === 'archiveUnzipError') {
                // The extraction before may not have quite ended yet.
                if (data.code === 603) {
                    setTimeout(current, 50);
                    return;
                }
                report('UNZIP ' + data.uuid + ' error ' + data.code);
                next();
            }
        });
        shell.fsContentsRootPath('home');
    });
};
</script></head><body>removals</body></html>
)";

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 07777) : -1;
}

uid_t ownerOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? info.st_uid : uid_t(-1);
}

mode_t currentUmask()
{
    const mode_t mask = ::umask(022);
    ::umask(mask);
    return mask;
}

} // namespace

class TestRemovals : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    QString archive;
    std::unique_ptr<NeighbourUser> neighbour;

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        archive = work.filePath(QStringLiteral("data.zip"));
        QVERIFY(writeZipFixture(archive, {{QStringLiteral("wrapper/wrapper/index.html"), kIndex}}));
        neighbour = std::make_unique<NeighbourUser>();
    }

    void cleanupTestCase()
    {
        neighbour.reset();
    }

    void neighbourLinksAndSwapsCostTheVictimNothing()
    {
        if (!neighbour->isValid())
            QSKIP(qPrintable(neighbour->skipReason()));
        ProgramHarness harness;
        QVERIFY2(harness.isValid() && harness.setDataBin(archive)
                     && harness.setConfig("[visual]\nProductName=Removals\nStageX=640\nStageY=480\n\n"
                                          "[wrapper]\narchiveManager=zip\nencrypted=false\n"),
                 qPrintable(harness.errorString()));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        // The victim's folder, outside the home; each link leads there.
        const QString victim = work.filePath(QStringLiteral("victim"));
        for (const char* name : {"a.txt", "b.txt", "sub/c.txt"})
            QVERIFY(writeFile(victim + QLatin1Char('/') + QLatin1String(name), "the victim's"));
        const QString home = harness.homePath();
        QVERIFY(writeZipFixture(home + QStringLiteral("/lesson.zip"),
                                {{QStringLiteral("a.txt"), "a"}, {QStringLiteral("dir/b.txt"), "b"},
                                 {QStringLiteral("empty/"), QByteArray()}}));
        const QString shared = home + QStringLiteral("/shared");
        QVERIFY(plants::makeShared(shared));
        QVERIFY(QDir().mkpath(home + QStringLiteral("/own")));
        for (const char* name : {"lesson", "L"}) {
            QVERIFY(QFile::link(victim, shared + QLatin1Char('/') + QLatin1String(name)));
            QVERIFY(neighbour->own(shared + QLatin1Char('/') + QLatin1String(name)));
        }
        QVERIFY(writeFile(shared + QStringLiteral("/theirs/inner.txt"), "theirs"));
        QVERIFY(neighbour->own(shared + QStringLiteral("/theirs")));
        QVERIFY(neighbour->own(shared + QStringLiteral("/theirs/inner.txt")));

        QProcess* program = harness.start();
        QVERIFY(program);
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("REMOVALS READY")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
        QVERIFY2(harness.log().contains(QStringLiteral("REMOVALS READY ") + home), qPrintable(harness.log()));
        FolderSwaps deleteSwaps(*neighbour, home + QStringLiteral("/arena-delete"), victim, 100, 1000000, 60000);
        FolderSwaps unzipSwaps(*neighbour, home + QStringLiteral("/arena-unzip"), victim, 100, 1000000, 60000);
        QString why;
        QVERIFY2(deleteSwaps.start(&why), qPrintable(why));
        QVERIFY2(unzipSwaps.start(&why), qPrintable(why));
        QVERIFY(writeFile(home + QStringLiteral("/go"), "go"));
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("REMOVALS DONE")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
        deleteSwaps.stop();
        unzipSwaps.stop();
        const QString log = harness.log();
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));

        // Nothing of the victim's went, and nothing was made there.
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP link-at-target error 4")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP link-on-the-way error 4")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("REMOVALS DELETE swapped true")), qPrintable(log));
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP swapped ")), qPrintable(log));
        QCOMPARE(QDir(victim).entryList(QDir::AllEntries | QDir::Hidden | QDir::NoDotAndDotDot),
                 (QStringList{"a.txt", "b.txt", "sub"}));
        QCOMPARE(filesHolding(victim, "the victim's").size(), 3);

        // Into the shared folder itself: the neighbour's folder and links
        // stay, what is made there is the user's alone.
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP shared finish")), qPrintable(log));
        QCOMPARE(readFile(shared + QStringLiteral("/theirs/inner.txt")), QByteArray("theirs"));
        QCOMPARE(ownerOf(shared + QStringLiteral("/theirs")), neighbour->uid());
        QCOMPARE(QFile::symLinkTarget(shared + QStringLiteral("/lesson")), victim);
        QCOMPARE(QFile::symLinkTarget(shared + QStringLiteral("/L")), victim);
        QCOMPARE(modeOf(shared + QStringLiteral("/a.txt")), 0600);
        QCOMPARE(modeOf(shared + QStringLiteral("/dir")), 0700);
        QCOMPARE(modeOf(shared + QStringLiteral("/empty")), 0700);
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP fresh finish")), qPrintable(log));
        QCOMPARE(modeOf(shared + QStringLiteral("/fresh")), 0700);
        QCOMPARE(readFile(shared + QStringLiteral("/fresh/dir/b.txt")), QByteArray("b"));

        // In the user's own folder the umask decides, as it always did.
        const mode_t mask = currentUmask();
        QVERIFY2(log.contains(QStringLiteral("REMOVALS UNZIP own finish")), qPrintable(log));
        QCOMPARE(modeOf(home + QStringLiteral("/own/lesson")), int(0777 & ~mask));
        QCOMPARE(modeOf(home + QStringLiteral("/own/lesson/dir")), int(0777 & ~mask));
        QCOMPARE(modeOf(home + QStringLiteral("/own/lesson/a.txt")), int(0666 & ~mask));
        QCOMPARE(modeOf(home + QStringLiteral("/own/lesson/dir/b.txt")), int(0666 & ~mask));
    }
};

QTEST_GUILESS_MAIN(TestRemovals)
#include "tst_removals.moc"
