// Names in the real program: a page's file names as long as the file system
// takes (250 bytes) are written under exactly those names by a copy, a new
// zip archive and an unzip, though each writes beside the name first; a name
// the file system cannot hold as given (a lone surrogate) is refused, never
// written under another name.

#include "tests/support/ProgramHarness.h"
#include "tests/support/ZipFixture.h"

#include <QDir>
#include <QFile>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const int kTimeoutMs = 180000;

// 246 letters and an ending of four: 250 bytes.
QString longName(QChar letter, const QString& ending)
{
    // 246 copies of the letter plus a four-character ending such as ".txt" give 250 characters;
    // all are ASCII, so the name is 250 bytes.
    return QString(246, letter) + ending;
}

// The page first copies itself to "first.html" only to learn its file folder. Then each reply
// starts the next step: the two copies, the zip made at the long "b" name, and the unzip of
// long.zip. It prints "NAMES DONE" last. Its letters() joins 247 empty slots, so it makes 246
// letters, the same names longName builds here.
const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Names</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('NAMES ' + line); }
function letters(letter) { return new Array(247).join(letter); }
window.onload = function () {
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        var dir;
        var from = '/wrapper/wrapper/index.html';
        shell.invokeJSCall.connect(function (name, data) {
            if (data.uuid === 'first') {
                dir = data.first.filedir;
                shell.fsItemsCopy('names', {
                    long: { from: from, to: dir + '/' + letters('a') + '.txt' },
                    surrogate: { from: from, to: dir + '/\ud800x.txt' }
                });
            } else if (data.uuid === 'names') {
                report('COPY long ' + data.long.code);
                report('COPY surrogate ' + data.surrogate.code);
                shell.zipAddFiles('zip', dir + '/' + letters('b') + '.zip', 'create', {
                    notes: { type: 'raw', path: 'notes.txt', data: 'my notes' }
                });
            } else if (data.uuid === 'zip') {
                report('ZIP ' + name);
                shell.archiveUnzip('unzip', dir + '/long.zip', dir + '/unzipped');
            } else if (data.uuid === 'unzip' && name !== 'archiveUnzipProgress') {
                report('UNZIP ' + name + ' ' + (data.code === undefined ? '-' : data.code));
                report('DONE');
            }
        });
        shell.fsItemsCopy('first', { first: { from: from, to: 'first.html' } });
    });
};
</script></head><body>names</body></html>
)";

} // namespace

class TestNames : public QObject
{
    Q_OBJECT

    QTemporaryDir work;
    // Set once in initTestCase and used by every run of the program in this test.
    QString archive;

private slots:
    void initTestCase()
    {
        QVERIFY(work.isValid());
        archive = work.filePath(QStringLiteral("data.zip"));
        // The fixture holds only the page, at the path the page copies from.
        QVERIFY(writeZipFixture(archive, {{QStringLiteral("wrapper/wrapper/index.html"), kIndex}}));
    }

    void namesAreWrittenAsGivenOrNotAtAll()
    {
        ProgramHarness harness;
        QVERIFY2(harness.isValid() && harness.setDataBin(archive)
                     && harness.setConfig("[wrapper]\narchiveManager=zip\nencrypted=false\n"),
                 qPrintable(harness.errorString()));
        // Lets the page's console.log lines reach the harness log, where the "NAMES" lines are
        // awaited and matched.
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
        const QString temp = harness.tempPath();
        const QString entry = longName(QLatin1Char('c'), QStringLiteral(".txt"));
        // long.zip must exist before the start, since the page unzips it from its file folder. The
        // checks below expect that folder to be the harness's temp path.
        QVERIFY(writeZipFixture(temp + QStringLiteral("/long.zip"), {{entry, "a long entry"}}));

        QProcess* program = harness.start();
        QVERIFY(program);
        QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral("NAMES DONE")), kTimeoutMs),
                 qPrintable(harness.describe(program)));
        const QString log = harness.log();
        // Expected answers: the long copy answers 0, the surrogate copy answers 605, and the
        // unzip's final event carries no code, so it prints "-".
        for (const char* line : {"NAMES COPY long 0", "NAMES COPY surrogate 605", "NAMES ZIP zipAddFilesDone",
                                 "NAMES UNZIP archiveUnzipFinish -"})
            QVERIFY2(log.contains(QLatin1String(line)), qPrintable(line + QStringLiteral("\n") + log));
        ::kill(pid_t(program->processId()), SIGTERM);
        // Waits for the end after SIGTERM, so the files are checked only once the program has
        // stopped.
        QVERIFY(program->waitForFinished(kTimeoutMs));

        QFile copy(temp + QLatin1Char('/') + longName(QLatin1Char('a'), QStringLiteral(".txt")));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        // The copy must be the page byte for byte.
        QCOMPARE(copy.readAll(), kIndex);
        // Only the new archive's presence under the full 250-byte name is checked.
        QVERIFY(QFile::exists(temp + QLatin1Char('/') + longName(QLatin1Char('b'), QStringLiteral(".zip"))));
        // The entry's 250-byte name must come out unchanged under "unzipped/".
        QFile extracted(temp + QStringLiteral("/unzipped/") + entry);
        QVERIFY(extracted.open(QIODevice::ReadOnly));
        QCOMPARE(extracted.readAll(), QByteArray("a long entry"));
        // Nothing under a name the page did not give, and no staging file.
        for (const QString& name : QDir(temp).entryList(QDir::Files | QDir::Hidden))
            QVERIFY2(!name.endsWith(QLatin1String("x.txt")) && !name.startsWith(QLatin1Char('.')), qPrintable(name));
    }
};

// Runs the tests under a core application, with no GUI of their own.
QTEST_GUILESS_MAIN(TestNames)
#include "tst_names.moc"
