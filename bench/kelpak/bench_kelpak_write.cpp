// Packing a realistic learning package (thousands of small text files, a few
// large ones, some media) with the library, against zip -r -9 of the same
// tree: times and archive sizes, side by side.
//
//   bench_kelpak_write [work folder]

#include "BenchData.h"

#include "kelpak/Archive.h"

#include <QCoreApplication>
#include <QProcess>
#include <QStandardPaths>
#include <QTemporaryDir>

#include <cstdio>
#include <memory>

using namespace kelpakbench;

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    QTemporaryDir temporary;
    // The temporary folder is used only when no work folder is given.
    const QString work = argc > 1 ? QString::fromLocal8Bit(argv[1]) : temporary.path();
    const QString root = work + QStringLiteral("/bench-write");
    const QString src = root + QStringLiteral("/package");

    // A fixed seed, so every run writes the same package.
    QRandomGenerator random(7);
    qint64 textTotal = 0, mediaTotal = 0;
    int files = 0;
    static const char* extensions[] = {".html", ".js", ".css", ".json", ".xml", ".txt"};
    // 3000 text files spread by i % 12 and i % 40, each 500 to 20499 bytes. For example, i = 13
    // gives unit1/lesson13/item13.js.
    for (int i = 0; i < 3000; ++i) {
        const QString path = QStringLiteral("%1/unit%2/lesson%3/item%4%5")
                                 .arg(src).arg(i % 12).arg(i % 40).arg(i)
                                 .arg(QLatin1String(extensions[i % 6]));
        const QByteArray data = textBytes(500 + random.bounded(20000), random);
        writeFile(path, data);
        textTotal += data.size();
        ++files;
    }
    // Four large 5 MiB text bundles beside the small files.
    for (int i = 0; i < 4; ++i) {
        const QByteArray data = textBytes(5 * 1024 * 1024, random);
        writeFile(QStringLiteral("%1/scripts/bundle%2.js").arg(src).arg(i), data);
        textTotal += data.size();
        ++files;
    }
    static const char* media[] = {".mp3", ".png", ".jpg", ".mp4"};
    for (int i = 0; i < 24; ++i) {
        // Random bytes, barely compressible, from 200 KiB to just under 2.2 MiB each.
        const QByteArray data = randomBytes(200 * 1024 + random.bounded(2 * 1024 * 1024), random);
        writeFile(QStringLiteral("%1/media/asset%2%3").arg(src).arg(i).arg(QLatin1String(media[i % 4])), data);
        mediaTotal += data.size();
        ++files;
    }
    std::printf("package: %d files, %.1f MB text, %.1f MB media\n", files, textTotal / 1048576.0,
                mediaTotal / 1048576.0);

    const QString kelpakPath = root + QStringLiteral("/package.kelpak");
    const QString zipPath = root + QStringLiteral("/package.zip");
    // Empty when zip is not on the PATH. Then only the library is timed.
    const QString zip = QStandardPaths::findExecutable(QStringLiteral("zip"));

    double kelpakTime = 1e100, zipTime = 1e100;
    bool ok = true;
    // Two rounds keep each tool's faster time. Each run first deletes the previous output, so zip
    // writes a new archive rather than updating one.
    for (int round = 0; round < 2; ++round) {
        kelpakTime = qMin(kelpakTime, bestOf(1, [&] {
                              QFile::remove(kelpakPath);
                              std::unique_ptr<kelpak::Archive> a(kelpak::Archive::makeAndSave(kelpakPath, QDir(src)));
                              // `ok` accumulates over both rounds and both tools, so one failure
                              // ends the program with 1.
                              ok = ok && a;
                          }));
        if (!zip.isEmpty()) {
            zipTime = qMin(zipTime, bestOf(1, [&] {
                               QFile::remove(zipPath);
                               QProcess process;
                               process.setWorkingDirectory(root);
                               // Run from root with the relative name, so the zip entries start
                               // with package/.
                               process.start(zip, {"-r", "-9", "-q", zipPath, QStringLiteral("package")});
                               ok = ok && process.waitForFinished(-1) && process.exitCode() == 0;
                           }));
        }
    }
    if (!ok) {
        std::printf("packing failed\n");
        return 1;
    }
    const qint64 kelpakSize = QFileInfo(kelpakPath).size();
    std::printf("kelpak: %7.2f s  %8.2f MB\n", kelpakTime, kelpakSize / 1048576.0);
    if (zip.isEmpty()) {
        std::printf("zip: not installed, no comparison\n");
        return 0;
    }
    const qint64 zipSize = QFileInfo(zipPath).size();
    std::printf("zip -9: %7.2f s  %8.2f MB\n", zipTime, zipSize / 1048576.0);
    // Values below 1 mean the library packed faster, or smaller, than zip -9.
    std::printf("ratio kelpak/zip: time %.3f, size %.3f\n", kelpakTime / zipTime, double(kelpakSize) / zipSize);
    return 0;
}
