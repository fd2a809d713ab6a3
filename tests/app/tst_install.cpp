// `cmake --install` into a temporary prefix: the bundle it lays out, and the
// installed program started from it (under Xvfb), which loads the sample
// package far enough that the page copies its notes out of the archive.
#include "tests/support/ProgramHarness.h"

#include <QDir>
#include <QFileInfo>
#include <QProcess>
#include <QTemporaryDir>
#include <QtTest>

class TestInstall : public QObject
{
    Q_OBJECT

    QTemporaryDir prefix;

    QString bundle() const { return prefix.filePath(QStringLiteral("Parloria.app")); }

private slots:
    void initTestCase()
    {
        QVERIFY(prefix.isValid());
        QProcess install;
        install.setProcessChannelMode(QProcess::MergedChannels);
        install.start(QStringLiteral(CMAKE_COMMAND_PATH),
                      {QStringLiteral("--install"), QStringLiteral(KELSHELL_BUILD_DIR),
                       QStringLiteral("--prefix"), prefix.path()});
        QVERIFY(install.waitForFinished(120000));
        QVERIFY2(install.exitStatus() == QProcess::NormalExit && install.exitCode() == 0,
                 install.readAll().constData());
    }

    void bundleLayout_data()
    {
        QTest::addColumn<QString>("path");
        // Installing may rewrite the program (its run path): it must be
        // executable; any other file is the same as in the built bundle (the
        // library is copied as it is).
        QTest::addColumn<bool>("program");
        QTest::newRow("program") << "Contents/MacOS/kelshell" << true;
        QTest::newRow("archive") << "Contents/Resources/data.bin" << false;
        QTest::newRow("configuration") << "Contents/Resources/kelshell.config" << false;
        QTest::newRow("library") << "Contents/Frameworks/libkelpak.so.1" << false;
    }

    void bundleLayout()
    {
        QFETCH(QString, path);
        QFETCH(bool, program);
        const QFileInfo installed(bundle() + QLatin1Char('/') + path);
        QVERIFY2(installed.isFile(), qPrintable(installed.filePath()));
        QFile built(QStringLiteral(KELSHELL_BUILD_DIR "/Parloria.app/") + path);
        QFile copy(installed.filePath());
        QVERIFY(built.open(QIODevice::ReadOnly));
        QVERIFY(copy.open(QIODevice::ReadOnly));
        if (program)
            QVERIFY(installed.isExecutable());
        else
            QCOMPARE(copy.readAll(), built.readAll());
    }

    void installedProgramStarts()
    {
        ProgramHarness harness(bundle());
        QVERIFY2(harness.isValid(), qPrintable(harness.errorString()));
        QProcess* program = harness.start();
        QVERIFY(program);
        // The sample page copies its notes into the contents folder once it
        // has loaded and reached the bridge.
        const QString notes = harness.appDataPath() + QStringLiteral("/contents/lesson-notes.txt");
        QVERIFY2(ProgramHarness::waitFor([&] { return QFileInfo::exists(notes); }, 90000),
                 qPrintable(QString::fromLocal8Bit(program->readAllStandardError()) + harness.log()));
        QCOMPARE(program->state(), QProcess::Running);
    }
};

QTEST_GUILESS_MAIN(TestInstall)
#include "tst_install.moc"
