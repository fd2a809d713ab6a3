// The real program in forward mode ([wrapper] interceptor =
// "ForwardRequestInterceptor"), where the package lies as plain files in the
// bundle's Resources/ folder: a data.bin that is missing or cannot be read is
// a warning naming it and why, not the end, and what only the archive could
// give is answered as not there; one that opens is kept, whatever its start
// page, and the page copies its plain members. The page is served, a marked
// media file is served from an unmarked copy in the program's own folder, and
// SIGTERM leaves no copy behind. A folder without the start page ends the
// start with a line that names the file and where the package goes.

#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"
#include "tests/support/ZipFixture.h"
#include "zipio/ZipPassword.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTest>

#include <csignal>

namespace {

const int kTimeoutMs = 180000;

const QByteArray kIndex = R"(<!DOCTYPE html>
<html><head><meta charset='utf-8'><title>Forward</title>
<script src='qrc:///qtwebchannel/qwebchannel.js'></script>
<script>
function report(line) { console.log('FORWARD ' + line); }
window.onload = function () {
    report('LOADED ' + location.protocol);
    new QWebChannel(qt.webChannelTransport, function (channel) {
        var shell = channel.objects.shellInterface;
        shell.invokeJSCall.connect(function (name, data) {
            if (name !== 'fsItemsCopyFinish')
                return;
            report('COPY ' + data.member.code);
            report('COPY AT ' + data.member.filepath);
            var audio = new Audio();
            audio.preload = 'auto';
            audio.oncanplaythrough = function () {
                audio.oncanplaythrough = null;
                report('READY');
            };
            audio.onerror = function () { report('MEDIA FAILED ' + (audio.error && audio.error.code)); };
            audio.src = 'media/marked.wav';
            audio.load();
        });
        shell.fsItemsCopy('forward-copy', { member: { from: '/wrapper/wrapper/lesson.txt', to: 'lesson-copy.txt' } });
    });
};
</script></head><body>forward</body></html>
)";

const QByteArray kLesson = "A plain member of the archive.\n";

// A package patched by hand: the start page encrypted with another password
// than the shell's, a lesson beside it plain.
QByteArray mixedZip(const QString& folder)
{
    ZipFixtureEntry page;
    page.name = QStringLiteral("wrapper/wrapper/index.html");
    page.content = kIndex;
    page.password = "another tool's password";
    ZipFixtureEntry lesson;
    lesson.name = QStringLiteral("wrapper/wrapper/lesson.txt");
    lesson.content = kLesson;
    const QString path = folder + QStringLiteral("/mixed.zip");
    if (!writeZipFixtureWithForeignEntries(path, {page, lesson}, ZipPassword::generate()))
        return QByteArray();
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

} // namespace

class TestForwardMode : public QObject
{
    Q_OBJECT

    QTemporaryDir work;

private slots:
    void packageIsServedWithoutArchive_data()
    {
        QTest::addColumn<QByteArray>("dataBin"); // empty: no data.bin at all
        QTest::addColumn<QString>("reason");     // why it is not opened; empty: it is
        QTest::addColumn<int>("copyCode");
        QVERIFY(work.isValid());
        const QByteArray mixed = mixedZip(work.path());
        QVERIFY(!mixed.isEmpty());
        QTest::newRow("missing") << QByteArray() << "missing" << 605;
        QTest::newRow("not an archive") << QByteArray(4096, 'x') << "not a zip archive" << 605;
        QTest::newRow("start page of another password") << mixed << QString() << 0;
    }

    void packageIsServedWithoutArchive()
    {
        QFETCH(QByteArray, dataBin);
        QFETCH(QString, reason);
        QFETCH(int, copyCode);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setConfig("[visual]\nProductName=Forward\nStageX=640\nStageY=480\n\n"
                                  "[wrapper]\narchiveManager=zip\nencrypted=false\n"
                                  "interceptor=ForwardRequestInterceptor\n"));
        const QString archive = harness.resourcesPath() + QStringLiteral("/data.bin");
        if (dataBin.isEmpty())
            QVERIFY(QFile::remove(archive));
        else
            QVERIFY(harness.setDataBinContent(dataBin));
        const QByteArray media = wavSound(500, 4711);
        const QString wrapper = harness.resourcesPath() + QStringLiteral("/wrapper/wrapper/");
        QVERIFY(writeFile(wrapper + QStringLiteral("index.html"), kIndex));
        QVERIFY(writeFile(wrapper + QStringLiteral("media/marked.wav"), QByteArray::fromHex("076AFF2845052E3A") + media));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        QProcess* program = harness.start();
        QVERIFY(program);
        const bool ready = ProgramHarness::waitFor([&]() {
            return program->state() == QProcess::NotRunning || harness.log().contains(QStringLiteral("FORWARD READY"))
                   || harness.log().contains(QStringLiteral("FORWARD MEDIA FAILED"));
        }, kTimeoutMs);
        QVERIFY2(ready && harness.log().contains(QStringLiteral("FORWARD READY")), qPrintable(harness.describe(program)));

        // One warning names the archive and why it is not used; an archive
        // that opens is used, and its entry that cannot be read is counted.
        const QRegularExpression notOpened(
            QStringLiteral("^\\[warning\\] default: Content archive not opened, code: -?\\d+, message: .*%1.*: %2.* "
                           "The package is served from %3 without it\\.\r$")
                .arg(QRegularExpression::escape(QFileInfo(archive).absoluteFilePath()), QRegularExpression::escape(reason),
                     QRegularExpression::escape(QFileInfo(harness.resourcesPath()).absoluteFilePath())),
            QRegularExpression::MultilineOption);
        const QString unreadable = QStringLiteral("[warning] default: Content archive %1: 1 of its 2 entries are encrypted")
                                       .arg(QFileInfo(archive).absoluteFilePath());
        QCOMPARE(harness.log().count(notOpened), reason.isEmpty() ? 0 : 1);
        QCOMPARE(harness.log().count(QStringLiteral("Content archive not opened")), reason.isEmpty() ? 0 : 1);
        QCOMPARE(harness.log().count(unreadable), reason.isEmpty() ? 1 : 0);
        QVERIFY(!harness.log().contains(QStringLiteral("[critical]")));
        QVERIFY(harness.log().contains(QStringLiteral("FORWARD LOADED file:")));
        // From under the package's root, the archive alone could give it.
        QVERIFY2(harness.log().contains(QStringLiteral("FORWARD COPY %1").arg(copyCode)), qPrintable(harness.describe(program)));
        if (copyCode == 0) {
            const QRegularExpressionMatch copied =
                QRegularExpression(QStringLiteral("FORWARD COPY AT ([^\r\n]+)")).match(harness.log());
            QVERIFY2(copied.hasMatch(), qPrintable(harness.describe(program)));
            QCOMPARE(readFile(copied.captured(1)), kLesson);
        }

        // The unmarked copy is in the program's own folder, and goes with it.
        const QString temp = harness.tempPath();
        const QStringList copies = filesHolding(QFileInfo(temp).absolutePath(), media);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().startsWith(temp + QStringLiteral("/Parloria-copies-")), qPrintable(copies.first()));
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY(program->waitForFinished(kTimeoutMs));
        QVERIFY2(ProgramHarness::terminatingSignal(program) == SIGTERM, qPrintable(harness.describe(program)));
        QVERIFY(filesHolding(QFileInfo(temp).absolutePath(), media).isEmpty());
    }

    // Without its start page in the folder the window would stay blank: the
    // program ends at start, with one line naming the file it looked for and
    // where the package's wrapper/ goes, whatever the archive.
    void missingStartPageEndsTheProgram_data()
    {
        QTest::addColumn<QString>("copied"); // where the package's start page was put, if anywhere
        QTest::addColumn<bool>("dataBin");
        QTest::newRow("nothing copied") << QString() << true;
        QTest::newRow("nothing copied, no data.bin either") << QString() << false;
        QTest::newRow("the package folder copied whole") << "my-package/wrapper/wrapper/index.html" << true;
        QTest::newRow("its page folder copied") << "wrapper/index.html" << true;
    }
    void missingStartPageEndsTheProgram()
    {
        QFETCH(QString, copied);
        QFETCH(bool, dataBin);
        ProgramHarness harness;
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QVERIFY(harness.setConfig("[visual]\nProductName=Forward\nStageX=640\nStageY=480\n\n"
                                  "[wrapper]\narchiveManager=zip\nencrypted=false\n"
                                  "interceptor=ForwardRequestInterceptor\n"));
        const QString resources = QFileInfo(harness.resourcesPath()).absoluteFilePath();
        if (!dataBin)
            QVERIFY(QFile::remove(resources + QStringLiteral("/data.bin")));
        if (!copied.isEmpty())
            QVERIFY(writeFile(resources + QLatin1Char('/') + copied, kIndex));
        harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

        QProcess* program = harness.start();
        QVERIFY(program);
        const bool ended = harness.waitForRefusedStart(program, QStringLiteral("FORWARD LOADED"));
        // Before describe(), which reads it too.
        const QString errors = QString::fromLocal8Bit(program->readAllStandardError());
        QVERIFY2(ended, qPrintable(harness.describe(program)));
        QCOMPARE(program->exitStatus(), QProcess::NormalExit);
        QCOMPARE(program->exitCode(), 1);
        const QString line = QStringLiteral(
            "Archive error, code: -1000, message: %1/wrapper/wrapper/index.html (the start page, [wrapper] "
            "interceptor=ForwardRequestInterceptor): missing: copy the package folder's wrapper/ into %1, so that it "
            "holds wrapper/wrapper/index.html, or remove [wrapper] interceptor in %1/kelshell.config to serve the "
            "page out of the archive.").arg(resources);
        const QString log = harness.log();
        QVERIFY2(log.count(QStringLiteral("[critical] default: ") + line + QStringLiteral("\r\n")) == 1,
                 qPrintable(log.right(3000)));
        QVERIFY2(errors.count(line + QLatin1Char('\n')) == 1, qPrintable(errors));
        // The one line: nothing about the archive, and no page.
        QCOMPARE(log.count(QStringLiteral("Archive error")), 1);
        QVERIFY(!log.contains(QStringLiteral("Content archive")));
        QVERIFY(!log.contains(QStringLiteral("FORWARD")));
    }
};

QTEST_GUILESS_MAIN(TestForwardMode)
#include "tst_forwardmode.moc"
