// Streaming archive members: a large compressed member against plain zlib
// uncompress of the same pages from memory (the CPU floor), a raw member
// against QFile on the same bytes, and the peak memory while streaming.
//
//   bench_kelpak_read [megabytes, default 200] [work folder]

#include "BenchData.h"

#include "kelpak/Archive.h"
#include "kelpak/CompressedDevice.h"

#include <QCoreApplication>
#include <QProcess>
#include <QTemporaryDir>
#include <QtEndian>

#include <cstdio>
#include <memory>
#include <zlib.h>

using namespace kelpakbench;

namespace {

// The read size shared by the device drain and the QFile loop, so both raw paths are compared on
// equal 64 KiB reads.
constexpr qint64 Chunk = 64 * 1024;

// Finds the first line of /proc/self/status that starts with `field`, takes the first word after
// the field name and scales it by 1024, since the file reports kB. For example, "VmRSS:   12345
// kB" gives 12641280. Returns -1 when the file cannot be opened or no line matches.
qint64 statusField(const char* field)
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith(field))
            return line.mid(int(qstrlen(field))).trimmed().split(' ').first().toLongLong() * 1024;
    }
    return -1;
}

// Writing "5" to clear_refs resets the process's peak resident size (VmHWM) to its current size,
// so a later VmHWM reading covers only what follows. Returns false where the file cannot be
// written.
bool resetPeak()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    return clear.open(QIODevice::WriteOnly) && clear.write("5") == 1;
}

// Reads until read() returns 0 or less and returns the bytes read, or -1 on an error. An empty
// device gives 0, which callers treat as a failure. The static buffer is shared by every call.
qint64 drain(QIODevice* device)
{
    static char buffer[Chunk];
    qint64 total = 0;
    for (;;) {
        const qint64 n = device->read(buffer, Chunk);
        if (n <= 0)
            return n < 0 ? -1 : total;
        total += n;
    }
}

} // namespace

// In a fresh process: the peak resident memory that streaming one member
// adds to a process that has loaded the archive.
int measurePeak(const QString& archivePath, const QString& member)
{
    // The archive is loaded before VmRSS is sampled, so its own memory falls into `before`. After
    // the peak reset, VmHWM minus `before` is what streaming alone added.
    std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(archivePath));
    const kelpak::Entry entry = archive->find(member);
    const qint64 before = statusField("VmRSS:");
    // With no /proc or no reset, the child exits 1 and the parent reports the peak as not
    // measurable.
    if (!resetPeak() || before <= 0)
        return 1;
    std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(entry));
    if (drain(device.get()) <= 0)
        return 1;
    std::printf("%lld\n", statusField("VmHWM:") - before);
    return 0;
}

int main(int argc, char* argv[])
{
    QCoreApplication app(argc, argv);
    // The mode that main itself starts through QProcess further down.
    if (argc == 4 && QByteArray(argv[1]) == "--peak")
        return measurePeak(QString::fromLocal8Bit(argv[2]), QString::fromLatin1(argv[3]));
    const qint64 megabytes = argc > 1 ? QByteArray(argv[1]).toLongLong() : 200;
    // Megabytes here are MiB. The default of 200 gives 209715200 bytes for each member.
    const qint64 size = megabytes * 1024 * 1024;
    QTemporaryDir temporary;
    // The temporary folder exists even when a work folder is given, but only its path is used when
    // none is.
    const QString work = argc > 2 ? QString::fromLocal8Bit(argv[2]) : temporary.path();
    const QString src = work + QStringLiteral("/bench-read/pkg");
    const QString archivePath = work + QStringLiteral("/bench-read.kelpak");

    std::printf("preparing %lld MB of text and %lld MB of media...\n", megabytes, megabytes);
    {
        QRandomGenerator random(42);
        QDir().mkpath(src);
        QFile text(src + QStringLiteral("/big.html"));
        QFile media(src + QStringLiteral("/big.mp4"));
        if (!text.open(QIODevice::WriteOnly) || !media.open(QIODevice::WriteOnly))
            return 1;
        // Writes in 4 MiB slices so no full-size buffer is held. The last slice is shorter: 10 MiB
        // gives 4, 4 and 2. One seeded generator feeds both files in turn, so every run packs the
        // same bytes.
        for (qint64 done = 0; done < size; done += 4 << 20) {
            const qint64 n = qMin<qint64>(4 << 20, size - done);
            text.write(textBytes(n, random));
            media.write(randomBytes(n, random));
        }
    }
    QElapsedTimer packTimer;
    packTimer.start();
    std::unique_ptr<kelpak::Archive> packed(kelpak::Archive::makeAndSave(archivePath, QDir(src)));
    if (!packed)
        return 1;
    std::printf("packed in %.1f s\n", packTimer.nsecsElapsed() / 1e9);
    // The sources go once packed, so later reads can only come from the archive.
    QFile::remove(src + QStringLiteral("/big.html"));
    QFile::remove(src + QStringLiteral("/big.mp4"));

    std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(archivePath));
    const kelpak::Entry text = archive->find(QStringLiteral("pkg/big.html"));
    const kelpak::Entry media = archive->find(QStringLiteral("pkg/big.mp4"));
    // The text must be compressed and the media stored with no options. Otherwise each comparison
    // would time the wrong path, so the program stops with 1.
    if (!text.options().testFlag(kelpak::Entry::Compressed) || media.options())
        return 1;

    // The stored pages in memory, for the zlib floor.
    QByteArray pages;
    {
        QFile file(archivePath);
        file.open(QIODevice::ReadOnly);
        // The member's stored bytes start at the archive's data offset plus the entry offset.
        // text.size() is the stored, compressed length.
        file.seek(archive->dataOffset() + text.offset());
        pages = file.read(text.size());
    }
    QByteArray page(kelpak::CompressedDevice::PageSize, Qt::Uninitialized);
    qint64 zlibBytes = 0;
    auto zlibFloor = [&] {
        zlibBytes = 0;
        // Each stored page, as this loop reads it, is a big-endian length, a big-endian
        // uncompressed size, then length - 4 bytes of zlib data. The next page starts 4 + length
        // later. A length of 1000 thus means 996 zlib bytes and a step of 1004.
        for (int at = 0; at < pages.size();) {
            const quint32 length = qFromBigEndian<quint32>(pages.constData() + at);
            uLongf produced = uLongf(qFromBigEndian<quint32>(pages.constData() + at + 4));
            uncompress(reinterpret_cast<Bytef*>(page.data()), &produced,
                       reinterpret_cast<const Bytef*>(pages.constData() + at + 8), length - 4);
            zlibBytes += qint64(produced);
            at += 4 + int(length);
        }
    };
    qint64 streamed = 0;
    // Each call builds a fresh device, so its timing includes opening the member.
    auto streamCompressed = [&] {
        std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(text));
        streamed = drain(device.get());
    };
    qint64 rawStreamed = 0;
    auto streamRaw = [&] {
        std::unique_ptr<QIODevice> device(archive->makeReadOnlyDevice(media));
        rawStreamed = drain(device.get());
    };
    qint64 fileRead = 0;
    // Reads the raw member's bytes straight from the archive file, capped at the entry size, as
    // the baseline for the device.
    auto readFile = [&] {
        QFile file(archivePath);
        file.open(QIODevice::ReadOnly);
        file.seek(archive->dataOffset() + media.offset());
        static char buffer[Chunk];
        fileRead = 0;
        while (fileRead < media.size()) {
            const qint64 n = file.read(buffer, qMin(Chunk, media.size() - fileRead));
            if (n <= 0)
                break;
            fileRead += n;
        }
    };

    // Warm the page cache, then measure side by side.
    streamCompressed();
    streamRaw();
    double zlibTime = 1e100, deviceTime = 1e100, fileTime = 1e100, rawTime = 1e100;
    // Interleaves one timing of each path per round and keeps each path's minimum over three
    // rounds, so drift in the machine touches all four alike.
    for (int round = 0; round < 3; ++round) {
        zlibTime = qMin(zlibTime, bestOf(1, zlibFloor));
        deviceTime = qMin(deviceTime, bestOf(1, streamCompressed));
        fileTime = qMin(fileTime, bestOf(1, readFile));
        rawTime = qMin(rawTime, bestOf(1, streamRaw));
    }
    // The counts come from the last round. Every path must deliver exactly `size` bytes, or its
    // timing did not cover the whole member.
    if (streamed != size || zlibBytes != size || rawStreamed != size || fileRead != size) {
        std::printf("wrong byte counts\n");
        return 1;
    }

    // Peak memory while streaming, measured in a fresh process.
    QProcess child;
    // A fresh process, so the buffers of the timing runs above do not raise the measured peak.
    child.start(QCoreApplication::applicationFilePath(), {"--peak", archivePath, "pkg/big.html"});
    child.waitForFinished(-1);
    bool peakOk = false;
    // peakOk stays false when the child printed no number.
    const qint64 peakDelta = child.readAllStandardOutput().trimmed().toLongLong(&peakOk);

    const double mb = double(size) / (1024 * 1024);
    std::printf("\ncompressed member, %.0f MB (%.0f MB stored, %lld pages)\n", mb, text.size() / 1048576.0,
                (size + kelpak::CompressedDevice::PageSize - 1) / kelpak::CompressedDevice::PageSize);
    std::printf("  zlib uncompress from memory: %7.3f s  %7.1f MB/s\n", zlibTime, mb / zlibTime);
    std::printf("  kelpak device, 64 KB reads:  %7.3f s  %7.1f MB/s\n", deviceTime, mb / deviceTime);
    // Both paths produce the same byte count, so the time ratio equals the throughput ratio, and 1
    // means the device keeps pace with plain uncompress.
    std::printf("  ratio device/zlib throughput: %.3f (target >= 0.85)\n", zlibTime / deviceTime);
    std::printf("raw member, %.0f MB\n", mb);
    std::printf("  QFile on the same bytes:     %7.3f s  %7.1f MB/s\n", fileTime, mb / fileTime);
    std::printf("  kelpak device, 64 KB reads:  %7.3f s  %7.1f MB/s\n", rawTime, mb / rawTime);
    std::printf("  ratio device/QFile throughput: %.3f (target ~1)\n", fileTime / rawTime);
    if (child.exitCode() == 0 && peakOk)
        std::printf("peak memory added by streaming the compressed member: %.2f MB (%.2f pages of %d bytes)\n",
                    peakDelta / 1048576.0, double(peakDelta) / kelpak::CompressedDevice::PageSize,
                    kelpak::CompressedDevice::PageSize);
    else
        std::printf("peak memory: not measurable here\n");
    // Only the archive is removed. In a given work folder the bench-read/pkg folders remain.
    QFile::remove(archivePath);
    return 0;
}
