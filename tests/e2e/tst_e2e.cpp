// The real program on the test package, once per archive kind.
//
// Each kind runs the program twice on the same user folders. The first run
// exercises the page protocol, content serving and the file services and
// ends with exitApplication(uuid, failures) = 0; while it runs, the driver
// closes the window when the page asks for it. The second run checks that the
// page's own storage survived and ends with exit code 3.

#include "PageReport.h"
#include "WindowCloser.h"

#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QTemporaryDir>
#include <QTest>

namespace {

const QString kTitle = QStringLiteral("E2E Parloria");
const int kRunTimeoutMs = 240000;

// Cases the driver insists on, whatever the page plans.
const QStringList kFirstRunCases = {
    "start-url", "xhr-text", "xhr-json", "xhr-head", "xhr-missing-member",
    "names-with-space-hash-percent", "fetch-member", "audio-loads-and-seeks", "initialize",
    "close-report", "fs-batch", "local-storage-write"};
const QStringList kSecondRunCases = {"start-url", "initialize", "local-storage-kept"};

bool copyTree(const QString& from, const QString& to)
{
    QDir source(from);
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry : source.entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink()) {
            if (!QFile::link(entry.symLinkTarget(), target))
                return false;
        } else if (entry.isDir()) {
            if (!copyTree(entry.filePath(), target))
                return false;
        } else if (!QFile::copy(entry.filePath(), target)) {
            return false;
        }
    }
    return true;
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

QString tail(const QString& text, int lines = 60)
{
    return text.split(QLatin1Char('\n')).mid(qMax(0, text.count(QLatin1Char('\n')) - lines)).join(QLatin1Char('\n'));
}

// One user of the program: a home with its own XDG folders and temporary
// folder, and a copy of the bundle with the chosen archive and configuration.
class ProgramUser
{
public:
    bool setUp(const QString& archive, const QString& config, QString* error)
    {
        if (!m_home.isValid() || !m_runtime.isValid()) {
            *error = QStringLiteral("cannot create temporary folders");
            return false;
        }
        QFile::setPermissions(m_runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
        for (const char* sub : {"bundle", "data", "config", "cache", "tmp"})
            QDir(m_home.path()).mkpath(QLatin1String(sub));
        const QString resources = bundle() + QStringLiteral("/Contents/Resources");
        if (!copyTree(QStringLiteral(E2E_BUNDLE_DIR), bundle())) {
            *error = QStringLiteral("cannot copy the bundle");
            return false;
        }
        QFile::remove(resources + QStringLiteral("/data.bin"));
        QFile::remove(resources + QStringLiteral("/kelshell.config"));
        QFile configFile(resources + QStringLiteral("/kelshell.config"));
        if (!QFile::copy(archive, resources + QStringLiteral("/data.bin"))
            || !configFile.open(QIODevice::WriteOnly) || configFile.write(config.toUtf8()) != config.toUtf8().size()) {
            *error = QStringLiteral("cannot place data.bin and kelshell.config");
            return false;
        }
        return true;
    }

    QString bundle() const { return m_home.path() + QStringLiteral("/bundle/Parloria.app"); }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        const QString home = m_home.path();
        env.insert("HOME", home);
        env.insert("XDG_DATA_HOME", home + "/data");
        env.insert("XDG_CONFIG_HOME", home + "/config");
        env.insert("XDG_CACHE_HOME", home + "/cache");
        env.insert("XDG_RUNTIME_DIR", m_runtime.path());
        env.insert("TMPDIR", home + "/tmp");
        env.insert("QTWEBENGINE_DISABLE_SANDBOX", "1");
        env.insert("QT_QPA_PLATFORM", "xcb");
        env.insert("QT_LOGGING_RULES", "js=true");
        return env;
    }

    // The program's log file, wherever the data location puts it.
    QString logPath() const
    {
        QDirIterator it(m_home.path() + "/data", {"appLogs.txt"}, QDir::Files, QDirIterator::Subdirectories);
        return it.hasNext() ? it.next() : QString();
    }

private:
    QTemporaryDir m_home;
    QTemporaryDir m_runtime{QStringLiteral("/tmp/kr-XXXXXX")};
};

struct RunResult
{
    bool finished = false;
    QProcess::ExitStatus status = QProcess::CrashExit;
    int exitCode = -1;
    QString log;
    QString output;
    QStringList notes;
};

// Runs the program once; closes the window whenever the page waits for it.
RunResult runProgram(ProgramUser& user)
{
    RunResult result;
    QProcess process;
    process.setProcessEnvironment(user.environment());
    process.setProcessChannelMode(QProcess::MergedChannels);
    const QString logBefore = readAll(user.logPath());
    process.start(user.bundle() + QStringLiteral("/Contents/MacOS/kelshell"), QStringList());
    if (!process.waitForStarted(30000)) {
        result.notes << QStringLiteral("the program did not start: ") + process.errorString();
        return result;
    }
    QElapsedTimer clock;
    clock.start();
    int closesDone = 0;
    while (process.state() != QProcess::NotRunning && clock.elapsed() < kRunTimeoutMs) {
        process.waitForFinished(200);
        const QString log = readAll(user.logPath()).mid(logBefore.size());
        const PageReport report = PageReport::parse(log);
        if (report.waits.count(QStringLiteral("close-window")) > closesDone) {
            QString error;
            if (requestWindowClose(kTitle, &error))
                ++closesDone;
            else if (clock.elapsed() > kRunTimeoutMs / 2)
                result.notes << error;
        }
    }
    if (process.state() != QProcess::NotRunning) {
        result.notes << QStringLiteral("the program did not end within %1 s; killed").arg(kRunTimeoutMs / 1000);
        process.kill();
        process.waitForFinished(30000);
    } else {
        result.finished = true;
        result.status = process.exitStatus();
        result.exitCode = process.exitCode();
    }
    result.output = QString::fromLocal8Bit(process.readAll());
    result.log = readAll(user.logPath()).mid(logBefore.size());
    return result;
}

QString describe(const RunResult& run, const QString& problems)
{
    return QStringLiteral("%1\n%2\n--- log (tail) ---\n%3\n--- output (tail) ---\n%4")
        .arg(problems, run.notes.join('\n'), tail(run.log), tail(run.output));
}

} // namespace

class TestEndToEnd : public QObject
{
    Q_OBJECT

private slots:
    void packageRunsFromArchive_data();
    void packageRunsFromArchive();
};

void TestEndToEnd::packageRunsFromArchive_data()
{
    QTest::addColumn<QString>("archive");
    QTest::addColumn<QString>("manager");
    QTest::addColumn<bool>("encrypted");
    QTest::newRow("plain zip") << QStringLiteral(E2E_PLAIN_ZIP) << "zip" << false;
    QTest::newRow("encrypted zip") << QStringLiteral(E2E_ENCRYPTED_ZIP) << "zip" << true;
    QTest::newRow("KelPak") << QStringLiteral(E2E_KELPAK) << "kelpak" << false;
}

void TestEndToEnd::packageRunsFromArchive()
{
    QFETCH(QString, archive);
    QFETCH(QString, manager);
    QFETCH(bool, encrypted);
    if (archive.isEmpty())
        QSKIP("the packer for this archive kind is not part of the build");

    const QString config = QStringLiteral(
        "[visual]\nProductName=%1\nStageX=1024\nStageY=768\n\n[storage]\npath=storage\n\n"
        "[wrapper]\narchiveManager=%2\nencrypted=%3\n")
        .arg(kTitle, manager, encrypted ? "true" : "false");
    ProgramUser user;
    QString error;
    QVERIFY2(user.setUp(archive, config, &error), qPrintable(error));

    // First run: everything but persistence checks; the window gets closed once.
    const RunResult first = runProgram(user);
    const PageReport firstReport = PageReport::parse(first.log);
    for (const QString& info : firstReport.infos)
        qInfo("%s", qPrintable(info));
    QString problems = firstReport.problems(kFirstRunCases);
    if (firstReport.phase != QLatin1String("first"))
        problems += QStringLiteral("\nfirst run reported phase \"%1\"").arg(firstReport.phase);
    QVERIFY2(first.finished && first.status == QProcess::NormalExit, qPrintable(describe(first, "first run did not end normally\n" + problems)));
    QVERIFY2(problems.isEmpty(), qPrintable(describe(first, problems)));
    QVERIFY2(first.exitCode == 0, qPrintable(describe(first, QStringLiteral("first run exit code %1").arg(first.exitCode))));

    // Second run on the same profile: the page finds what the first one kept
    // and ends the program with exit code 3.
    const RunResult second = runProgram(user);
    const PageReport secondReport = PageReport::parse(second.log);
    problems = secondReport.problems(kSecondRunCases);
    if (secondReport.phase != QLatin1String("second"))
        problems += QStringLiteral("\nsecond run reported phase \"%1\": the page's storage was not kept").arg(secondReport.phase);
    QVERIFY2(second.finished && second.status == QProcess::NormalExit, qPrintable(describe(second, "second run did not end normally\n" + problems)));
    QVERIFY2(problems.isEmpty(), qPrintable(describe(second, problems)));
    QVERIFY2(second.exitCode == 3, qPrintable(describe(second, QStringLiteral("second run exit code %1").arg(second.exitCode))));
}

QTEST_GUILESS_MAIN(TestEndToEnd)
#include "tst_e2e.moc"
