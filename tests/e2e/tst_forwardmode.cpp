// The real program in forward mode ([wrapper] interceptor =
// "ForwardRequestInterceptor"), where the package lies as plain files in the
// bundle's Resources/ folder: a data.bin that is missing or cannot be read is
// a warning naming it and why, not the end; the page is served, what only the
// archive could give is answered as not there, a marked media file is served
// from an unmarked copy in the program's own folder, and SIGTERM leaves no
// copy behind.

#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"

#include <QDir>
#include <QDirIterator>
#include <QFileInfo>
#include <QRegularExpression>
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
        shell.fsItemsCopy('forward-copy', { member: { from: '/wrapper/wrapper/index.html', to: 'index-copy.html' } });
    });
};
</script></head><body>forward</body></html>
)";

} // namespace

class TestForwardMode : public QObject
{
    Q_OBJECT

private slots:
    void packageIsServedWithoutArchive_data()
    {
        QTest::addColumn<QByteArray>("dataBin"); // empty: no data.bin at all
        QTest::addColumn<QString>("reason");
        QTest::newRow("missing") << QByteArray() << "missing";
        QTest::newRow("not an archive") << QByteArray(4096, 'x') << "not a zip archive";
    }

    void packageIsServedWithoutArchive()
    {
        QFETCH(QByteArray, dataBin);
        QFETCH(QString, reason);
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

        // One warning names the archive and why it is not used.
        const QRegularExpression warning(
            QStringLiteral("^\\[warning\\] default: Content archive not opened, code: -?\\d+, message: .*%1.*: %2.* "
                           "The package is served from %3 without it\\.\r$")
                .arg(QRegularExpression::escape(QFileInfo(archive).absoluteFilePath()), QRegularExpression::escape(reason),
                     QRegularExpression::escape(QFileInfo(harness.resourcesPath()).absoluteFilePath())),
            QRegularExpression::MultilineOption);
        QCOMPARE(harness.log().count(warning), 1);
        QVERIFY(!harness.log().contains(QStringLiteral("[critical]")));
        QVERIFY(harness.log().contains(QStringLiteral("FORWARD LOADED file:")));
        // From under the package's root, the archive alone could give it.
        QVERIFY(harness.log().contains(QStringLiteral("FORWARD COPY 605")));

        // The unmarked copy is in the program's own folder, and goes with it.
        const QString temp = harness.tempPath();
        const QStringList copies = filesHolding(QFileInfo(temp).absolutePath(), media);
        QCOMPARE(copies.size(), 1);
        QVERIFY2(copies.first().startsWith(temp + QStringLiteral("/Parloria-copies-")), qPrintable(copies.first()));
        ::kill(pid_t(program->processId()), SIGTERM);
        QVERIFY(program->waitForFinished(kTimeoutMs));
        QVERIFY2(program->exitStatus() == QProcess::NormalExit && program->exitCode() == 128 + SIGTERM,
                 qPrintable(harness.describe(program)));
        QVERIFY(filesHolding(QFileInfo(temp).absolutePath(), media).isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestForwardMode)
#include "tst_forwardmode.moc"
