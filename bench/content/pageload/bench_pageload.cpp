// Page load through the archive against the same files unpacked.
//
// Builds a package of a few hundred members, packs it into a zip data.bin and
// runs the real program on it in a temporary bundle and home. The page loads
// all members from the archive (kelzip), then navigates to an unpacked copy
// (file://) in the same web engine, and so on alternately; it times each load
// itself. This program prints the medians and their ratio.
//
// Run under a display, as root with the engine's sandbox off:
//   QTWEBENGINE_DISABLE_SANDBOX=1 xvfb-run -a build/bench/content/pageload/bench_pageload [rounds]

#include "PageLoadPackage.h"
#include "ProgramHarness.h"

#include <QCoreApplication>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <quazip/JlCompress.h>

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
    if (!JlCompress::compressDir(root + "/data.bin", root + "/package", true))
        return fail("cannot pack the package");

    ProgramHarness harness;
    if (!harness.isValid() || !harness.setDataBin(root + "/data.bin")
        || !harness.setConfig("[visual]\nProductName=Page load\n\n[wrapper]\narchiveManager=zip\nencrypted=false\n"))
        return fail("cannot prepare the bundle: " + harness.errorString());
    harness.setEnv("QT_LOGGING_RULES", "js=true");

    out << "page load: " << counts.total() << " members, " << rounds << " measured loads of each kind\n";
    out.flush();
    const int code = harness.run(QStringList(), 30 * 60 * 1000);
    const QString log = harness.log();
    if (code != 0)
        return fail(QStringLiteral("the program ended with %1; log:\n").arg(code) + log.right(4000));
    const QRegularExpressionMatch m = QRegularExpression("BENCH RESULT (\\{.*\\})").match(log);
    if (!m.hasMatch())
        return fail("no result in the program's log:\n" + log.right(4000));
    const QJsonObject result = QJsonDocument::fromJson(m.captured(1).toUtf8()).object();
    if (result.value("failed").toInt() > 0)
        return fail(QStringLiteral("%1 member loads failed").arg(result.value("failed").toInt()));
    const QList<double> kelzip = numbers(result.value("kelzip").toArray());
    const QList<double> file = numbers(result.value("file").toArray());
    const double kelzipMedian = median(kelzip), fileMedian = median(file);
    out << QStringLiteral("kelzip  (zip data.bin): median %1 ms over %2 loads\n").arg(kelzipMedian, 0, 'f', 1).arg(kelzip.size());
    out << QStringLiteral("file:// (unpacked)    : median %1 ms over %2 loads\n").arg(fileMedian, 0, 'f', 1).arg(file.size());
    out << QStringLiteral("ratio kelzip / file://: %1\n").arg(fileMedian > 0 ? kelzipMedian / fileMedian : 0, 0, 'f', 2);
    return 0;
}
