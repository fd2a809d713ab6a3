// The README's example page, followed as the README tells a package author:
// the page taken from README.md as it stands, put into a package folder with
// the short sound it plays, packed with each packer straight into the
// bundle's Resources/data.bin, the configuration the README gives for that
// archive beside it, the console made visible with the README's logging
// rule. The real program must show the page's answers in its log (among
// them the playback's, a request that answers several times), keep its
// window open, and end with the exit code the page passes once the window
// is closed. A page of the test's own shows the start page's address the
// README says the page sees.

#include "tests/support/ProgramHarness.h"
#include "tests/support/ReadmeText.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WindowCloser.h"

#include <QDataStream>
#include <QDir>
#include <QFile>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kTitle = QStringLiteral("README example");

// The page between the README's markers, without the code fence.
QString examplePage(QString* error)
{
    const QString text = readmeText(error);
    if (text.isEmpty())
        return QString();
    const QString begin = QStringLiteral("<!-- example page: begin -->");
    const QString end = QStringLiteral("<!-- example page: end -->");
    const int from = text.indexOf(begin);
    const int to = text.indexOf(end);
    if (from < 0 || to < from) {
        *error = QStringLiteral("README.md has no example page between \"%1\" and \"%2\"").arg(begin, end);
        return QString();
    }
    QStringList lines = text.mid(from + begin.size(), to - from - begin.size()).trimmed().split(QLatin1Char('\n'));
    if (lines.size() < 3 || !lines.first().startsWith(QLatin1String("```")) || lines.last() != QLatin1String("```")) {
        *error = QStringLiteral("the README's example page is not one fenced code block");
        return QString();
    }
    lines.removeFirst();
    lines.removeLast();
    return lines.join(QLatin1Char('\n')) + QLatin1Char('\n');
}

// Packs `package` with `packer` into `output`, as an author runs it; false
// with the packer's output when it fails.
bool pack(const QString& packer, const QStringList& flags, const QString& package, const QString& output,
          QString* error)
{
    QProcess packing;
    packing.setProcessChannelMode(QProcess::MergedChannels);
    packing.start(packer, flags + QStringList{package, output});
    const bool packed = packing.waitForFinished(60000) && packing.exitStatus() == QProcess::NormalExit
        && packing.exitCode() == 0;
    if (!packed)
        *error = QString::fromLocal8Bit(packing.readAll());
    return packed;
}

// A package of the one start page `page`, packed with package-builder and
// `flags` into the bundle of `harness`; false with the reason when it fails.
bool packStartPage(const QByteArray& page, const QStringList& flags, ProgramHarness& harness,
                   QString* error)
{
    QTemporaryDir dir;
    const QString package = dir.filePath(QStringLiteral("my-package"));
    if (!dir.isValid() || !writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), page)) {
        *error = QStringLiteral("cannot write the package in %1").arg(dir.path());
        return false;
    }
    return pack(QStringLiteral(PACKAGE_BUILDER_PATH), flags, package,
                harness.resourcesPath() + QStringLiteral("/data.bin"), error);
}

} // namespace

class TestReadmeExample : public QObject
{
    Q_OBJECT
private slots:
    void runs_data();
    void runs();
    // What the README says the program does not do: a call whose argument
    // the web channel cannot convert is never made, so it gets no answer,
    // and the log names the conversion, not the call.
    void wrongArgumentTypeIsNotAnswered();
    // The start page's address as the README says the page sees it.
    void pageSeesTheAddressTheReadmeGives();
};

void TestReadmeExample::runs_data()
{
    QTest::addColumn<QString>("packer");
    QTest::addColumn<QStringList>("flags");
    QTest::addColumn<QString>("wrapperSettings");
    // The README's table of archives and their [wrapper] settings.
    QTest::newRow("encrypted zip") << QStringLiteral(PACKAGE_BUILDER_PATH) << QStringList{"--encrypt"} << QString();
    QTest::newRow("plain zip") << QStringLiteral(PACKAGE_BUILDER_PATH) << QStringList() << QStringLiteral("encrypted=false\n");
    QTest::newRow("KelPak") << QStringLiteral(KELPAK_PACK_PATH) << QStringList() << QStringLiteral("archiveManager=kelpak\n");
}

void TestReadmeExample::runs()
{
    QFETCH(QString, packer);
    QFETCH(QStringList, flags);
    QFETCH(QString, wrapperSettings);

    QString error;
    const QString page = examplePage(&error);
    QVERIFY2(!page.isEmpty(), qPrintable(error));
    QVERIFY(page.startsWith(QLatin1String("<!DOCTYPE html>")));
    // The exit code the page passes when the window is closed.
    const QRegularExpressionMatch exit = QRegularExpression(
        QStringLiteral("call\\(\"exitApplication\", \\[(\\d+)\\]\\)")).match(page);
    QVERIFY2(exit.hasMatch(), "the example page never calls exitApplication");
    const int exitCode = exit.captured(1).toInt();

    QTemporaryDir dir;
    QVERIFY(dir.isValid());
    const QString package = dir.filePath(QStringLiteral("my-package"));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/index.html"), page.toUtf8()));
    QVERIFY(writeFile(package + QStringLiteral("/wrapper/wrapper/chime.wav"), wavSound(300)));

    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QVERIFY2(pack(packer, flags, package, harness.resourcesPath() + QStringLiteral("/data.bin"), &error),
             qPrintable(error));
    QString config = QStringLiteral("[visual]\nProductName=%1\n").arg(kTitle);
    if (!wrapperSettings.isEmpty())
        config += QStringLiteral("\n[wrapper]\n") + wrapperSettings;
    QVERIFY(harness.setConfig(config.toUtf8()));
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));
    // The machine that runs the tests may have no sound device.
    harness.setEnv(QStringLiteral("QT_GSTREAMER_PLAYBIN_AUDIOSINK"), QStringLiteral("fakesink"));

    QProcess* program = harness.start();
    QVERIFY2(program, qPrintable(harness.errorString()));
    // The page's answer, logged with console.log.
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral(
                                    "\\[info\\] js: my lesson: applicationInfoDone from Parloria")), 90000),
             qPrintable(QStringLiteral("the page logged no answer; log:\n") + harness.log()));
    // The sound copied out of the archive and played: the request keeps its
    // place until its last callback, so the page sees the start and the end,
    // with the player's status changes before the start and while it plays.
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral(
                                    "\\[info\\] js: my lesson: chime\\.wav: mediaStatusChanged, playMediaStarted, "
                                    "mediaStatusChanged, playMediaDone\r\n")),
                                90000),
             qPrintable(QStringLiteral("the page logged no playback; log:\n") + harness.log()));
    QVERIFY2(program->state() == QProcess::Running, qPrintable(harness.log()));

    // Closing the window asks the page, which ends the program.
    bool asked = false;
    for (int attempt = 0; attempt < 50 && !asked; ++attempt) {
        asked = requestWindowClose(kTitle, &error);
        if (!asked)
            QTest::qWait(200);
    }
    QVERIFY2(asked, qPrintable(error));
    QVERIFY2(program->waitForFinished(60000), qPrintable(QStringLiteral("still running; log:\n") + harness.log()));
    QCOMPARE(program->exitStatus(), QProcess::NormalExit);
    QVERIFY2(program->exitCode() == exitCode,
             qPrintable(QStringLiteral("exit code %1; log:\n%2").arg(program->exitCode()).arg(harness.log())));
}

void TestReadmeExample::wrongArgumentTypeIsNotAnswered()
{
    // A string where fsItemsList takes a map, then a well-formed call.
    const QByteArray page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><script src="qrc:///qtwebchannel/qwebchannel.js"></script></head>
<body><script>
new QWebChannel(qt.webChannelTransport, function (channel) {
    var shell = channel.objects.shellInterface;
    shell.invokeJSCall.connect(function (name, data) {
        console.log("answer: " + name + " " + data.uuid);
    });
    shell.fsItemsList("wrong-type", "/tmp");
    shell.fsItemsInfo("well-formed", {tmp: "/tmp"});
});
</script></body></html>
)";
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QString error;
    QVERIFY2(packStartPage(page, QStringList(), harness, &error), qPrintable(error));
    QVERIFY(harness.setConfig("[wrapper]\nencrypted=false\n"));
    harness.setEnv(QStringLiteral("QT_LOGGING_RULES"), QStringLiteral("js=true"));

    QProcess* program = harness.start();
    QVERIFY2(program, qPrintable(harness.errorString()));
    // The web channel handles calls in order: once the second is answered,
    // the first has been dropped.
    QVERIFY2(harness.waitForLog(QRegularExpression(QStringLiteral(
                                    "\\[info\\] js: answer: fsItemsInfoFinish well-formed")), 90000),
             qPrintable(QStringLiteral("the page logged no answer; log:\n") + harness.log()));
    const QString log = harness.log();
    QVERIFY2(!log.contains(QLatin1String("wrong-type")), qPrintable(log));
    QVERIFY2(log.contains(QLatin1String("[warning] default: Could not convert argument QJsonValue(string, \"/tmp\") "
                                        "to target type QVariantMap")),
             qPrintable(log));
    program->terminate();
    QVERIFY(program->waitForFinished(60000));
}

void TestReadmeExample::pageSeesTheAddressTheReadmeGives()
{
    const QRegularExpressionMatch stated =
        QRegularExpression(QStringLiteral("`(kelzip:/wrapper/wrapper/index\\.html[^`]*)`")).match(readmeText());
    QVERIFY2(stated.hasMatch(), "README.md gives no kelzip address of the start page");

    const QByteArray page = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"></head>
<body><script>console.warn("address: " + location.href);</script></body></html>
)";
    ProgramHarness harness;
    QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
    QString error;
    QVERIFY2(packStartPage(page, {QStringLiteral("--encrypt")}, harness, &error), qPrintable(error));
    QVERIFY(harness.removeConfig());

    QProcess* program = harness.start();
    QVERIFY2(program, qPrintable(harness.errorString()));
    const QRegularExpression logged(QStringLiteral("\\[warning\\] js: address: (\\S*)\r\n"));
    QVERIFY2(harness.waitForLog(logged, 90000),
             qPrintable(QStringLiteral("the page logged no address; log:\n") + harness.log()));
    QCOMPARE(logged.match(harness.log()).captured(1), stated.captured(1));
    program->terminate();
    QVERIFY(program->waitForFinished(60000));
}

QTEST_GUILESS_MAIN(TestReadmeExample)
#include "tst_readmeexample.moc"
