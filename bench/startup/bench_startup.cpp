// Start-up: the real program against a bare QtQuick web view.
//
// Both open the same small page and are timed from process start to the
// page's load event: the page's load handler writes Date.now() to its
// console, and this program subtracts the wall-clock time at which it started
// the process (so how soon the message is noticed does not count). The real
// program runs from a copy of its own bundle with the page packed as data.bin
// (with the build's package builder) and its own configuration, and its page
// then ends it through the bridge (exitApplication); the bare view
// (bench_startup_bareview, built with this benchmark) opens the unpacked copy
// of the page and quits on the first console message.
//
// Cold: fresh HOME and XDG folders for every launch, as on a learner's first
// launch. Warm: one set of folders per program, kept across launches, after
// one launch that is not counted. The four kinds run interleaved, round after
// round; this program prints the medians and the ratios real / bare.
//
// Run under a display, as root with the engine's sandbox off:
//   QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a build/bench/startup/bench_startup [rounds]

#include "tests/support/ProgramHarness.h"
#include "tests/support/TestFiles.h"

#include <QCoreApplication>
#include <QDateTime>
#include <QFile>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>
#include <QUrl>

#include <algorithm>
#include <memory>

namespace {

QTextStream out(stdout);

// The page's load handler reports the wall-clock time; in the real program
// it then asks the shell to end. A bare view has no web channel and quits on
// the message by itself.
const char* const indexHtml = R"(<!DOCTYPE html>
<html><head><meta charset="utf-8"><title>Start-up</title></head>
<body><p>Start-up</p>
<script>
window.addEventListener("load", function () {
  console.warn("STARTUP LOADED " + Date.now());
  if (window.qt && qt.webChannelTransport) {
    var script = document.createElement("script");
    script.src = "qrc:///qtwebchannel/qwebchannel.js";
    script.onload = function () {
      new QWebChannel(qt.webChannelTransport, function (channel) {
        channel.objects.shellInterface.exitApplication("startup", 0);
      });
    };
    document.head.appendChild(script);
  }
});
</script>
</body></html>
)";

const QRegularExpression loadedPattern(QStringLiteral("STARTUP LOADED (\\d+)"));

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QString loadAverage()
{
    QFile file(QStringLiteral("/proc/loadavg"));
    if (!file.open(QIODevice::ReadOnly))
        return QStringLiteral("unknown");
    return QString::fromLatin1(file.readAll()).section(QLatin1Char(' '), 0, 2);
}

int fail(const QString& message)
{
    QTextStream(stderr) << "bench_startup: " << message << "\n";
    return 1;
}

// One program's launches: the real program or the bare view.
class Launcher
{
public:
    Launcher(bool shell, const QString& dataBin, const QString& pageUrl)
        : shell(shell), dataBin(dataBin), pageUrl(pageUrl)
    {
    }

    // A fresh sandbox (bundle copy, HOME and XDG folders); false on failure.
    bool prepare(QString* error)
    {
        harness.reset(new ProgramHarness());
        if (!harness->isValid() || (shell && !harness->setDataBin(dataBin))) {
            *error = QStringLiteral("cannot prepare a sandbox: ") + harness->errorString();
            return false;
        }
        return true;
    }

    // Milliseconds from process start to the page's load event; -1 on failure.
    double launch(QString* error)
    {
        const int logSize = shell ? harness->log().size() : 0;
        const qint64 started = QDateTime::currentMSecsSinceEpoch();
        QProcess* process = shell ? harness->start()
                                  : harness->startProgram(QStringLiteral(BENCH_BARE_VIEW), {pageUrl});
        if (!process) {
            *error = QStringLiteral("cannot start the program");
            return -1;
        }
        const bool finished = process->waitForFinished(120000);
        const QString output = shell ? harness->log().mid(logSize)
                                     : QString::fromLocal8Bit(process->readAllStandardError());
        // Whatever the program left running (engine helpers) goes with it.
        harness->killAll();
        const QRegularExpressionMatch m = loadedPattern.match(output);
        if (!finished || !m.hasMatch()) {
            *error = QStringLiteral("%1 did not report the page loaded and end; its output:\n%2")
                         .arg(name(), output.right(3000));
            return -1;
        }
        return double(m.captured(1).toLongLong() - started);
    }

    QString name() const { return shell ? QStringLiteral("kelshell") : QStringLiteral("bare view"); }

private:
    const bool shell;
    const QString dataBin;
    const QString pageUrl;
    std::unique_ptr<ProgramHarness> harness;
};

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 11;

    QTemporaryDir work;
    if (!work.isValid())
        return fail(QStringLiteral("cannot create a temporary folder"));
    const QString package = work.path() + QStringLiteral("/package");
    const QString index = package + QStringLiteral("/wrapper/wrapper/index.html");
    const QString dataBin = work.path() + QStringLiteral("/data.bin");
    if (!writeFile(index, indexHtml))
        return fail(QStringLiteral("cannot write the page"));
    // The bundle's configuration reads an encrypted zip archive.
    QProcess packer;
    packer.setProcessChannelMode(QProcess::ForwardedChannels);
    packer.start(QStringLiteral(BENCH_PACKAGE_BUILDER), {QStringLiteral("--encrypt"), package, dataBin});
    if (!packer.waitForFinished(120000) || packer.exitStatus() != QProcess::NormalExit || packer.exitCode() != 0)
        return fail(QStringLiteral("packing the page failed"));
    // The query the real program opens its page with.
    QUrl pageUrl = QUrl::fromLocalFile(index);
    pageUrl.setQuery(QStringLiteral("backend=desktop&platform=mac"));

    out << "start-up to the page's load event, " << rounds
        << " launches of each kind, interleaved; load average " << loadAverage() << "\n";
    out.flush();

    // Index 0: real program, 1: bare view; cold then warm.
    Launcher cold[2] = {{true, dataBin, pageUrl.toString()}, {false, dataBin, pageUrl.toString()}};
    Launcher warm[2] = {{true, dataBin, pageUrl.toString()}, {false, dataBin, pageUrl.toString()}};
    QList<double> coldTimes[2], warmTimes[2];
    QString error;
    for (Launcher& launcher : warm) {
        // The first launch in new folders is a cold one: not counted.
        if (!launcher.prepare(&error) || launcher.launch(&error) < 0)
            return fail(error);
    }
    for (int round = 0; round < rounds; ++round) {
        // Alternate which program goes first.
        for (int k = 0; k < 2; ++k) {
            const int side = (round + k) % 2;
            if (!cold[side].prepare(&error))
                return fail(error);
            const double coldTime = cold[side].launch(&error);
            if (coldTime < 0)
                return fail(error);
            coldTimes[side] << coldTime;
        }
        for (int k = 0; k < 2; ++k) {
            const int side = (round + k) % 2;
            const double warmTime = warm[side].launch(&error);
            if (warmTime < 0)
                return fail(error);
            warmTimes[side] << warmTime;
        }
    }

    auto report = [](const char* kind, const QList<double> times[2]) {
        const double shell = median(times[0]), bare = median(times[1]);
        auto range = [](QList<double> t) {
            std::sort(t.begin(), t.end());
            return QStringLiteral("%1-%2").arg(t.first()).arg(t.last());
        };
        out << QStringLiteral("%1: kelshell median %2 ms (%3), bare view median %4 ms (%5), ratio %6\n")
                   .arg(QString::fromLatin1(kind), QString::number(shell, 'f', 0), range(times[0]),
                        QString::number(bare, 'f', 0), range(times[1]),
                        QString::number(bare > 0 ? shell / bare : 0, 'f', 2));
    };
    report("cold (fresh user folders)", coldTimes);
    report("warm (kept user folders) ", warmTimes);
    out << "load average at the end " << loadAverage() << "\n";
    return 0;
}
