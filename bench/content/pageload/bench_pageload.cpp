// Page load through the archive against the same files unpacked.
//
// Builds a package of a few hundred members, packs it into a data.bin (plain
// zip, encrypted zip, KelPak; with the build's packers) and runs the real
// program on each in a temporary bundle and home. The page loads
// all members from the archive (kelzip), then navigates to an unpacked copy
// (file://) in the same web engine, and so on alternately; it times each load
// itself. This program prints the medians and their ratio.
//
// Run under a display, as root with the engine's sandbox off:
//   QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a build/bench/content/pageload/bench_pageload [rounds]

#include "PageLoadPackage.h"
#include "tests/support/ProgramHarness.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <algorithm>

namespace {

QTextStream out(stdout);

double median(QList<double> values)
{
    if (values.isEmpty())
        return 0;
    std::sort(values.begin(), values.end());
    const int n = values.size();
    return n % 2 ? values[n / 2] : (values[n / 2 - 1] + values[n / 2]) / 2;
}

QList<double> numbers(const QJsonArray& array)
{
    QList<double> list;
    for (const QJsonValue& v : array)
        list << v.toDouble();
    return list;
}

int fail(const QString& message)
{
    QTextStream(stderr) << "bench_pageload: " << message << "\n";
    return 1;
}

} // namespace

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int rounds = argc > 1 ? qMax(1, QString::fromLocal8Bit(argv[1]).toInt()) : 10;

    QTemporaryDir work;
    if (!work.isValid())
        return fail("cannot create a temporary folder");
    const QString root = work.path();
    PageLoadPackage::Counts counts;
    QString error;
    if (!PageLoadPackage::write(root + "/package", root + "/unpacked", counts, rounds, &error)
        || !PageLoadPackage::write(root + "/unpacked", root + "/unpacked", counts, rounds, &error))
        return fail(error);

    out << "page load: " << counts.total() << " members, " << rounds
        << " measured loads of each kind, alternating in one program run per archive kind\n";
    struct Kind { const char* name; QString tool; QStringList args; const char* manager; const char* encrypted; };
    const QList<Kind> kinds = {
        {"zip", BENCH_PACKAGE_BUILDER, {root + "/package"}, "zip", "false"},
        {"encrypted zip", BENCH_PACKAGE_BUILDER, {"--encrypt", root + "/package"}, "zip", "true"},
        {"KelPak", BENCH_KELPAK_PACK, {root + "/package"}, "kelpak", "false"},
    };
    int failures = 0;
    for (const Kind& kind : kinds) {
        const QString archive = root + "/data-" + QString::number(&kind - &kinds.first()) + ".bin";
        QProcess packer;
        packer.setProcessChannelMode(QProcess::ForwardedChannels);
        packer.start(kind.tool, kind.args + QStringList{archive});
        if (!packer.waitForFinished(600000) || packer.exitStatus() != QProcess::NormalExit || packer.exitCode() != 0) {
            QTextStream(stderr) << "bench_pageload: " << kind.name << ": packing failed\n";
            ++failures;
            continue;
        }
        ProgramHarness harness;
        if (!harness.isValid() || !harness.setDataBin(archive)
            || !harness.setConfig(QStringLiteral("[visual]\nProductName=Page load\n\n[wrapper]\narchiveManager=%1\nencrypted=%2\n")
                                      .arg(kind.manager, kind.encrypted).toUtf8())) {
            QTextStream(stderr) << "bench_pageload: cannot prepare the bundle: " << harness.errorString() << "\n";
            return 1;
        }
        harness.setEnv("QT_LOGGING_RULES", "js=true");
        const int code = harness.run(QStringList(), 30 * 60 * 1000);
        const QString log = harness.log();
        const QRegularExpressionMatch m = QRegularExpression("BENCH RESULT (\\{.*\\})").match(log);
        const QJsonObject result = QJsonDocument::fromJson(m.captured(1).toUtf8()).object();
        if (code != 0 || !m.hasMatch() || result.value("failed").toInt() > 0) {
            QTextStream(stderr) << "bench_pageload: " << kind.name << ": the program ended with " << code
                                << ", " << result.value("failed").toInt() << " failed member loads; log:\n"
                                << log.right(4000) << "\n";
            ++failures;
            continue;
        }
        const QList<double> kelzip = numbers(result.value("kelzip").toArray());
        const QList<double> file = numbers(result.value("file").toArray());
        const double kelzipMedian = median(kelzip), fileMedian = median(file);
        out << QStringLiteral("%1: kelzip median %2 ms, file:// median %3 ms, ratio kelzip / file:// %4\n")
                   .arg(QString::fromLatin1(kind.name).leftJustified(13), QString::number(kelzipMedian, 'f', 1),
                        QString::number(fileMedian, 'f', 1),
                        QString::number(fileMedian > 0 ? kelzipMedian / fileMedian : 0, 'f', 2));
        out.flush();
    }
    return failures ? 1 : 0;
}
