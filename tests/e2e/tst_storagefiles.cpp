// The real program's storage files on a shared machine, on a tiny package
// of its own: the page's database, its journal and the databases its own SQL
// makes (ATTACH DATABASE, VACUUM INTO) in the temporary folder that everyone
// may write in are the user's alone, and a neighbour's link planted at any
// of those names leaves the file behind it as it was: the call answers its
// failure and the log names the refused file.

#include "tests/support/NeighbourUser.h"
#include "tests/support/Plants.h"
#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>
#include <sys/stat.h>
#include <unistd.h>

namespace {

const int kTimeoutMs = 180000;

// The page runs its steps one after another and reports each answer as
// "STORAGEFILES <step> <callback>"; "@SHARED@" is the temporary folder.
const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Storage files</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
var shared = '@SHARED@';
function report(line) { console.log('STORAGEFILES ' + line); }
var steps = [
    ['open', 'initializePlugin', 'Storage', { path: shared + '/lesson.db' }],
    ['journal', 'dbSql', 'pragma journal_mode = persist', []],
    ['save', 'saveDBItem', 'lesson', 'saved'],
    ['attach-planted', 'dbSql', "attach database '" + shared + "/attach.db' as planted", []],
    ['vacuum-planted', 'dbSql', "vacuum into '" + shared + "/vacuum.db'", []],
    ['attach-mine', 'dbSql', "attach database '" + shared + "/mine.db' as mine", []],
    ['create-mine', 'dbSql', 'create table mine.notes (body text)', []],
    ['vacuum-mine', 'dbSql', "vacuum into '" + shared + "/copy.db'", []],
    ['open-planted', 'initializePlugin', 'Storage', { path: shared + '/open.db' }]
];
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var next = 0;
        function run() {
            if (next === steps.length) {
                report('DONE');
                return;
            }
            var step = steps[next];
            shell[step[1]].apply(shell, ['step-' + next].concat(step.slice(2)));
        }
        shell.invokeJSCall.connect(function (name, data) {
            if (!data || data.uuid !== 'step-' + next)
                return;
            report(steps[next][0] + ' ' + name);
            next += 1;
            run();
        });
        run();
    });
};
</script></head><body>storage files</body></html>
)";

int modeOf(const QString& path)
{
    struct stat info;
    return ::lstat(QFile::encodeName(path).constData(), &info) == 0 ? int(info.st_mode & 0777) : -1;
}

} // namespace

class TestStorageFiles : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

private slots:
    void plantsStayAndFilesAreTheUsers()
    {
        const NeighbourUser neighbour;
        if (!neighbour.isValid())
            QSKIP(qPrintable(neighbour.skipReason()));
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        const QString shared = QDir(harness.tempPath()).absolutePath();
        QVERIFY(plants::makeShared(shared));
        const QString archive = work.filePath(QStringLiteral("data.zip"));
        QVERIFY(writeZipFixture(archive, {{QStringLiteral("wrapper/wrapper/index.html"),
                                           QByteArray(kIndex).replace("@SHARED@", shared.toUtf8())}}));
        QVERIFY(harness.setDataBin(archive));
        QVERIFY(harness.setConfig("[visual]\nProductName=Storage files\nStageX=640\nStageY=480\n\n"
                                  "[wrapper]\narchiveManager=zip\nencrypted=false\n"));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        // The neighbour's links to empty files of the user's, which SQLite
        // would take for empty databases and write.
        QHash<QString, QByteArray> victims;
        for (const char* name : {"attach.db", "vacuum.db", "open.db"}) {
            const QString victim = work.filePath(QStringLiteral("victim-") + QLatin1String(name));
            QVERIFY(writeFile(victim, QByteArray()));
            const QString link = shared + QLatin1Char('/') + QLatin1String(name);
            QVERIFY(QFile::link(victim, link));
            QVERIFY(neighbour.own(link));
            victims.insert(link, plants::describe(link));
        }

        QProcess* program = harness.start();
        QVERIFY(program);
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("STORAGEFILES DONE")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
        const QString log = harness.log();
        const QStringList answers{QStringLiteral("open initializePluginDone"),
                                  QStringLiteral("journal dbSqlDone"),
                                  QStringLiteral("save saveDBItemDone"),
                                  QStringLiteral("attach-planted dbSqlFail"),
                                  QStringLiteral("vacuum-planted dbSqlFail"),
                                  QStringLiteral("attach-mine dbSqlDone"),
                                  QStringLiteral("create-mine dbSqlDone"),
                                  QStringLiteral("vacuum-mine dbSqlDone"),
                                  QStringLiteral("open-planted initializePluginFail")};
        for (const QString& answer : answers)
            QVERIFY2(log.contains(QStringLiteral("STORAGEFILES ") + answer), qPrintable(answer + QLatin1Char('\n') + log));
        // Each refusal in one line, the door's, also the database's own.
        for (const char* name : {"attach.db", "vacuum.db", "open.db"}) {
            const QString refused = QStringLiteral("Write refused: %1/%2 belongs to another user").arg(shared, QLatin1String(name));
            QVERIFY2(log.count(refused) == 1, qPrintable(refused + QLatin1Char('\n') + log));
        }
        QVERIFY2(!log.contains(QStringLiteral("is not opened")), qPrintable(log));
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY2(program->waitForFinished(kTimeoutMs), qPrintable(harness.describe(program)));

        for (auto it = victims.cbegin(); it != victims.cend(); ++it)
            QCOMPARE(plants::describe(it.key()), it.value());
        for (const char* name : {"lesson.db", "lesson.db-journal", "mine.db", "copy.db"})
            QCOMPARE(QString::number(modeOf(shared + QLatin1Char('/') + QLatin1String(name)), 8), QStringLiteral("600"));
    }
};

QTEST_GUILESS_MAIN(TestStorageFiles)
#include "tst_storagefiles.moc"
