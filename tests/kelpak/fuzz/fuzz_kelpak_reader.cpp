// Fuzz target for the archive reader: any bytes, loaded as an archive file
// with every member read to its end, and read as a page-compressed stream.
// Nothing may crash, hang, read outside its buffers or allocate without bound;
// failures must come out as std::runtime_error or read errors.

#include "kelpak/Archive.h"
#include "kelpak/CompressedDevice.h"

#include <QBuffer>
#include <QFile>
#include <QTemporaryDir>

#include <cstdint>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace {

// Reads a device to its end; a member can never give more than its pages hold.
void drain(QIODevice* device, qint64 bound)
{
    static char buffer[70000];
    qint64 total = 0;
    for (int calls = 0;; ++calls) {
        const qint64 n = device->read(buffer, (calls % 3 == 0) ? 4096 : sizeof buffer);
        if (n <= 0)
            break;
        total += n;
        if (total > bound || calls > 1000000)
            std::abort();
    }
}

void readTree(const kelpak::Archive& archive, const kelpak::Entry& entry, const QString& path)
{
    if (entry.isDir()) {
        for (const kelpak::Entry& child : entry.children())
            readTree(archive, child, path + QLatin1Char('/') + child.name());
        return;
    }
    // Looking the member up by its path finds it or a case twin.
    archive.find(path);
    std::unique_ptr<QIODevice> device;
    try {
        device.reset(archive.makeReadOnlyDevice(entry));
    } catch (const std::runtime_error&) {
        return;
    }
    if (!device)
        return;
    const qint64 bound = entry.options().testFlag(kelpak::Entry::Compressed)
        ? (entry.size() / 12 + 1) * kelpak::CompressedDevice::PageSize
        : entry.size();
    drain(device.get(), bound);
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size)
{
    static QTemporaryDir dir;
    static const QString path = dir.filePath(QStringLiteral("input.kelpak"));

    {
        QFile file(path);
        if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate))
            std::abort();
        file.write(reinterpret_cast<const char*>(data), qint64(size));
    }
    try {
        std::unique_ptr<kelpak::Archive> archive(kelpak::Archive::makeAndLoad(path));
        if (archive)
            readTree(*archive, archive->root(), archive->root().name());
    } catch (const std::runtime_error&) {
    }

    QByteArray bytes = QByteArray::fromRawData(reinterpret_cast<const char*>(data), int(size));
    QBuffer buffer(&bytes);
    buffer.open(QIODevice::ReadOnly);
    kelpak::CompressedDevice pages(&buffer, false);
    if (pages.open(QIODevice::ReadOnly))
        drain(&pages, (qint64(size) / 12 + 1) * kelpak::CompressedDevice::PageSize);
    return 0;
}
