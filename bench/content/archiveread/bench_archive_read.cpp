// Opening and reading archive members through the archive managers, against
// QFile on the same files unpacked.
//
//   bench_archive_read [entries] [rounds]
//
// Builds a package of `entries` small text files (default 20,000) plus one
// 4 MiB member, packs it as a plain zip, an encrypted zip and (when the
// KelPak packer is built) a KelPak archive, and times for each kind, side by
// side with QFile: what one content request costs the archive (contains()
// twice, as the interceptor and the handler ask, then open() and reading the
// device to its end), over a spread of members that includes the last one in
// the directory; and reading the large member. A naive zip open (a fresh
// QuaZipFile by name, which walks the directory) of the last entry is timed
// for reference.

#include "bridge/content/ArchiveAccessManager.h"
#include "bridge/content/ZipArchiveAccessManager.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tools/package-builder/FolderZipper.h"
#include "zipio/ZipPassword.h"
#ifdef KELPAK_PACK_PROGRAM
#include "bridge/content/KelPakArchiveManager.h"
#endif

#include <quazip/quazipfile.h>

#include <QCoreApplication>
#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcess>
#include <QRandomGenerator>
#include <QTemporaryDir>
#include <QTextStream>

#include <functional>
#include <memory>

namespace {
QTextStream out(stdout);

QByteArray lessonText(int index, int size)
{
    static const char* words[] = {"lesson", "page", "answer", "question", "media", "score",
                                  "function", "var", "return", "learner", "chapter", "quiz"};
    QRandomGenerator generator{quint32(index)};
    QByteArray text;
    text.reserve(size + 16);
    while (text.size() < size) {
        text += words[generator.bounded(12)];
        text += generator.bounded(8) ? ' ' : '\n';
    }
    text.resize(size);
    return text;
}

bool writeFile(const QString& path, const QByteArray& content)
{
    QDir().mkpath(QFileInfo(path).absolutePath());
    QFile file(path);
    return file.open(QIODevice::WriteOnly) && file.write(content) == content.size();
}

qint64 drain(QIODevice& device)
{
    char buffer[64 * 1024];
    qint64 total = 0;
    for (qint64 got; (got = device.read(buffer, sizeof buffer)) > 0;)
        total += got;
    return total;
}

// Mean nanoseconds per call of `work` over `names`, repeated `rounds` times.
double timePerCall(const QStringList& names, int rounds, const std::function<qint64(const QString&)>& work)
{
    qint64 bytes = 0;
    QElapsedTimer timer;
    timer.start();
    for (int r = 0; r < rounds; ++r)
        for (const QString& name : names)
            bytes += work(name);
    const double ns = double(timer.nsecsElapsed()) / (double(rounds) * names.size());
    if (bytes == 0)
        out << "  (warning: nothing was read)\n";
    return ns;
}

void report(const QString& what, double ns, double baseline)
{
    out << QStringLiteral("  %1 %2 us  x%3\n")
               .arg(what, -34)
               .arg(ns / 1000.0, 9, 'f', 2)
               .arg(ns / baseline, 0, 'f', 2);
    out.flush();
}
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    const int entries = argc > 1 ? QByteArray(argv[1]).toInt() : 20000;
    const int rounds = argc > 2 ? QByteArray(argv[2]).toInt() : 5;

    QTemporaryDir dir;
    if (!dir.isValid())
        return 1;
    // An empty configuration: [wrapper] encrypted counts as true.
    Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), dir.filePath(QStringLiteral("none.config")));

    const QString unpacked = dir.filePath(QStringLiteral("package"));
    const QString root = QStringLiteral("wrapper/wrapper/");
    QStringList names;
    out << "Writing " << entries << " files...\n";
    out.flush();
    for (int i = 0; i < entries; ++i) {
        const QString name = root + QStringLiteral("unit%1/page%2.js").arg(i / 200, 3, 10, QLatin1Char('0')).arg(i, 5, 10, QLatin1Char('0'));
        if (!writeFile(unpacked + QLatin1Char('/') + name, lessonText(i, 1000 + int(i % 7) * 400)))
            return 1;
        names << name;
    }
    // The start page, which makes the folder a package the packers take.
    if (!writeFile(unpacked + QLatin1Char('/') + root + QStringLiteral("index.html"), "<title>bench</title>"))
        return 1;
    const QString large = root + QStringLiteral("media/large.bin");
    if (!writeFile(unpacked + QLatin1Char('/') + large, lessonText(-1, 4 * 1024 * 1024)))
        return 1;

    out << "Packing...\n";
    out.flush();
    const QString plainZip = dir.filePath(QStringLiteral("plain.zip"));
    const QString encryptedZip = dir.filePath(QStringLiteral("encrypted.zip"));
    if (!FolderZipper().pack(unpacked, plainZip) || !FolderZipper(ZipPassword::generate()).pack(unpacked, encryptedZip))
        return 1;

    struct Kind {
        QString label;
        std::unique_ptr<ArchiveAccessManager> manager;
        QString prefix; // what the archive puts before a package path
    };
    std::vector<Kind> kinds;
    kinds.push_back({QStringLiteral("zip"), std::make_unique<ZipArchiveAccessManager>(plainZip), QString()});
    kinds.push_back({QStringLiteral("encrypted zip"), std::make_unique<ZipArchiveAccessManager>(encryptedZip), QString()});
#ifdef KELPAK_PACK_PROGRAM
    const QString kelpakFile = dir.filePath(QStringLiteral("data.kelpak"));
    if (QProcess::execute(QStringLiteral(KELPAK_PACK_PROGRAM), {unpacked, kelpakFile}) == 0)
        // kelpak-pack packs the package's wrapper/ folder, which the KelPak
        // archive names in every path: the paths are the zip's.
        kinds.push_back({QStringLiteral("KelPak"), std::make_unique<KelPakArchiveManager>(kelpakFile), QString()});
    else
        out << "kelpak-pack failed; KelPak left out\n";
#endif

    // A spread of members: every 40th, and the last one in the directory.
    QStringList sample;
    for (int i = 0; i < names.size(); i += qMax(1, names.size() / 500))
        sample << names.at(i);
    sample << names.last();

    const auto fileRead = [&](const QString& name) -> qint64 {
        QFile file(unpacked + QLatin1Char('/') + name);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return drain(file);
    };

    out << "\nOne request: open and read a small member (" << sample.size() << " members x " << rounds
        << " rounds)\n";
    const double fileNs = timePerCall(sample, rounds, fileRead);
    report(QStringLiteral("QFile, unpacked"), fileNs, fileNs);
    for (const Kind& kind : kinds) {
        const ArchiveAccessManager& manager = *kind.manager;
        const QString prefix = kind.prefix;
        const double ns = timePerCall(sample, rounds, [&](const QString& name) -> qint64 {
            const QString path = prefix + name;
            if (!manager.contains(path) || !manager.contains(path))
                return 0;
            std::unique_ptr<QIODevice> device(manager.open(path));
            return device ? drain(*device) : 0;
        });
        report(kind.label + QStringLiteral(", manager"), ns, fileNs);
    }

    out << "\nThe last of " << entries << " entries, opened the naive way (fresh QuaZipFile by name)\n";
    const QStringList last{names.last()};
    const double lastFileNs = timePerCall(last, 20, fileRead);
    report(QStringLiteral("QFile, unpacked"), lastFileNs, lastFileNs);
    const double naiveNs = timePerCall(last, 20, [&](const QString& name) -> qint64 {
        QuaZipFile file(plainZip, name);
        if (!file.open(QIODevice::ReadOnly))
            return 0;
        return drain(file);
    });
    report(QStringLiteral("zip, naive QuaZipFile"), naiveNs, lastFileNs);
    const double indexedNs = timePerCall(last, 20, [&](const QString& name) -> qint64 {
        std::unique_ptr<QIODevice> device(kinds.front().manager->open(name));
        return drain(*device);
    });
    report(QStringLiteral("zip, manager (indexed)"), indexedNs, lastFileNs);

    out << "\nA 4 MiB member read to its end\n";
    const QStringList big{large};
    const double bigFileNs = timePerCall(big, rounds, fileRead);
    report(QStringLiteral("QFile, unpacked"), bigFileNs, bigFileNs);
    for (const Kind& kind : kinds) {
        const ArchiveAccessManager& manager = *kind.manager;
        const QString prefix = kind.prefix;
        const double ns = timePerCall(big, rounds, [&](const QString& name) -> qint64 {
            std::unique_ptr<QIODevice> device(manager.open(prefix + name));
            return device ? drain(*device) : 0;
        });
        report(kind.label + QStringLiteral(", manager"), ns, bigFileNs);
    }
    return 0;
}
