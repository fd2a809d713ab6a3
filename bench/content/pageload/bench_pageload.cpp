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

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QElapsedTimer>
#include <QFile>
#include <QJsonArray>
#include <QJsonDocument>
#include <QJsonObject>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QTextStream>

#include <quazip/JlCompress.h>

#include <algorithm>

namespace {

QTextStream out(stdout);

bool copyTree(const QString& from, const QString& to)
{
    if (!QDir().mkpath(to))
        return false;
    for (const QFileInfo& entry : QDir(from).entryInfoList(QDir::AllEntries | QDir::NoDotAndDotDot | QDir::Hidden | QDir::System)) {
        const QString target = to + QLatin1Char('/') + entry.fileName();
        if (entry.isSymLink() ? !QFile::link(entry.symLinkTarget(), target)
            : entry.isDir()   ? !copyTree(entry.filePath(), target)
                              : !QFile::copy(entry.filePath(), target))
            return false;
    }
    return true;
}

QString readAll(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? QString::fromUtf8(file.readAll()) : QString();
}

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
    QTemporaryDir runtime(QStringLiteral("/tmp/kb-XXXXXX"));
    if (!work.isValid() || !runtime.isValid())
        return fail("cannot create temporary folders");
    const QString root = work.path();
    PageLoadPackage::Counts counts;
    QString error;
    if (!PageLoadPackage::write(root + "/package", root + "/unpacked", counts, rounds, &error)
        || !PageLoadPackage::write(root + "/unpacked", root + "/unpacked", counts, rounds, &error))
        return fail(error);

    const QString bundle = root + "/bundle/Parloria.app";
    const QString resources = bundle + "/Contents/Resources";
    if (!copyTree(QStringLiteral(BENCH_BUNDLE_DIR), bundle))
        return fail("cannot copy the bundle " BENCH_BUNDLE_DIR);
    QFile::remove(resources + "/data.bin");
    QFile::remove(resources + "/kelshell.config");
    if (!JlCompress::compressDir(resources + "/data.bin", root + "/package", true))
        return fail("cannot pack the package");
    QFile config(resources + "/kelshell.config");
    if (!config.open(QIODevice::WriteOnly)
        || config.write("[visual]\nProductName=Page load\n\n[wrapper]\narchiveManager=zip\nencrypted=false\n") < 0)
        return fail("cannot write the configuration");
    config.close();

    for (const char* sub : {"home", "home/data", "home/config", "home/cache", "home/tmp"})
        QDir(root).mkpath(QLatin1String(sub));
    QFile::setPermissions(runtime.path(), QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner);
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert("HOME", root + "/home");
    env.insert("XDG_DATA_HOME", root + "/home/data");
    env.insert("XDG_CONFIG_HOME", root + "/home/config");
    env.insert("XDG_CACHE_HOME", root + "/home/cache");
    env.insert("XDG_RUNTIME_DIR", runtime.path());
    env.insert("TMPDIR", root + "/home/tmp");
    env.insert("QT_QPA_PLATFORM", "xcb");
    env.insert("QT_LOGGING_RULES", "js=true");

    out << "page load: " << counts.total() << " members, " << rounds << " measured loads of each kind\n";
    out.flush();
    QProcess program;
    program.setProcessEnvironment(env);
    program.setProcessChannelMode(QProcess::MergedChannels);
    program.start(bundle + "/Contents/MacOS/kelshell", QStringList());
    if (!program.waitForStarted(30000))
        return fail("the program did not start: " + program.errorString());
    if (!program.waitForFinished(30 * 60 * 1000)) {
        program.kill();
        program.waitForFinished();
        return fail("the program did not end");
    }

    QDirIterator logs(root + "/home/data", {"appLogs.txt"}, QDir::Files, QDirIterator::Subdirectories);
    const QString log = logs.hasNext() ? readAll(logs.next()) : QString();
    const QRegularExpressionMatch m = QRegularExpression("BENCH RESULT (\\{.*\\})").match(log);
    if (!m.hasMatch())
        return fail("no result in the program's log; output:\n" + QString::fromLocal8Bit(program.readAll())
                    + "\nlog:\n" + log.right(4000));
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
