/*
 * Opens KelPak archives for reading. load() checks the magic, the header offsets and each file's
 * window against the file size before it changes any member, so a failure leaves the old state.
 * find() walks the tree by name parts. makeReadOnlyDevice() opens a fresh file handle for each
 * entry, windowed onto its bytes and wrapped in a decompressor when the entry is flagged
 * compressed, and emits entryOpened.
 */
#include "kelpak/Archive.h"

#include "kelpak/CompressedDevice.h"
#include "kelpak/EntryRecordReader.h"
#include "kelpak/IODeviceView.h"
#include "kelpak/NotKelPakArchive.h"

#include <QDataStream>
#include <QFile>
#include <QtEndian>

#include <memory>
#include <stdexcept>

namespace kelpak {

namespace {

[[noreturn]] void fail(const QString& message)
{
    throw std::runtime_error(message.toStdString());
}

const QString Magic = QStringLiteral("KELPAK");

// The magic is a QDataStream QString; read by hand so that a hostile length
// cannot make anything large.
QString readMagic(QDataStream& in)
{
    // The length is the byte count of the UTF-16 text, which is 12 for the six characters of
    // KELPAK. Any other length, including a null string's, is rejected before anything is read or
    // allocated.
    quint32 length = 0;
    in >> length;
    if (in.status() != QDataStream::Ok || length != quint32(Magic.size() * 2))
        return QString();
    char raw[12];
    if (in.readRawData(raw, sizeof raw) != int(sizeof raw))
        return QString();
    QString magic(Magic.size(), Qt::Uninitialized);
    qFromBigEndian<ushort>(raw, Magic.size(), magic.data());
    return magic;
}

bool fitsInData(const Entry& entry, qint64 dataLength)
{
    // Compares size with the room left after the offset instead of adding offset and size, so huge
    // values cannot overflow. With 100 data bytes, offset 90 and size 20 fail because 20 > 10.
    return entry.offset() >= 0 && entry.size() >= 0 && entry.offset() <= dataLength
        && entry.size() <= dataLength - entry.offset();
}

// Every file's window must lie inside the data area.
void checkWindows(const Entry& entry, qint64 dataLength)
{
    if (entry.isFile()) {
        if (!fitsInData(entry, dataLength))
            fail(QStringLiteral("Corrupt KelPak entry tree: '%1' lies outside the data area").arg(entry.name()));
        return;
    }
    for (const Entry& child : entry.children())
        checkWindows(child, dataLength);
}

} // namespace

Archive::Archive(QObject* parent)
    : QObject(parent)
{
}

Archive::~Archive() = default;

Archive* Archive::makeAndLoad(const QString& path)
{
    // The unique_ptr deletes the archive when load() returns false or throws.
    std::unique_ptr<Archive> archive(new Archive);
    if (!archive->load(path))
        return nullptr;
    return archive.release();
}

bool Archive::load(const QString& path)
{
    QFile file(path);
    if (!file.open(QIODevice::ReadOnly))
        return false;
    const qint64 fileSize = file.size();
    QDataStream in(&file);

    if (readMagic(in) != Magic)
        throw NotKelPakArchive();
    qint16 version = 0;
    qint64 treeOffset = 0;
    qint64 dataOffset = 0;
    in >> version >> treeOffset >> dataOffset;
    if (in.status() != QDataStream::Ok)
        fail(QStringLiteral("Corrupt KelPak header: the file is too short"));
    // The data must start after the 34-byte header, and the tree must come after the data and
    // inside the file; the data area is treeOffset - dataOffset bytes. A 1000-byte file with tree
    // offset 1000 fails.
    if (dataOffset < HeaderSize || treeOffset < dataOffset || treeOffset >= fileSize)
        fail(QStringLiteral("Corrupt KelPak header: data offset %1 and tree offset %2 do not fit a file of %3 bytes")
                 .arg(dataOffset).arg(treeOffset).arg(fileSize));
    if (!file.seek(treeOffset))
        fail(QStringLiteral("Corrupt KelPak header: cannot seek to the tree: %1").arg(file.errorString()));

    const Entry root = EntryRecordReader(in).read();
    // Checked before any member is set, so a bad window throws with the archive unchanged.
    checkWindows(root, treeOffset - dataOffset);

    m_path = path;
    m_version = ushort(version);
    m_treeOffset = treeOffset;
    m_dataOffset = dataOffset;
    m_root = root;
    emit headLoaded(m_version, m_dataOffset);
    return true;
}

QString Archive::path() const { return m_path; }
ushort Archive::version() const { return m_version; }
qint64 Archive::dataOffset() const { return m_dataOffset; }
qint64 Archive::treeOffset() const { return m_treeOffset; }
Entry Archive::root() const { return m_root; }

Entry Archive::find(const QString& path) const
{
    return find(path, m_root);
}

Entry Archive::find(QString path, const Entry& root) const
{
    path.replace(QLatin1Char('\\'), QLatin1Char('/'));
    const QVector<QStringRef> parts = path.splitRef(QLatin1Char('/'), Qt::SkipEmptyParts);
    // A path of only separators gives no parts and the invalid entry. Otherwise the root is
    // wrapped in an unnamed parent, so in site/index.html the part site must match the root
    // itself.
    if (parts.isEmpty())
        return Entry();
    // The first part names the root folder itself.
    return find(parts, Entry(QString(), {root}));
}

Entry Archive::find(const QVector<QStringRef>& parts, const Entry& from) const
{
    Entry current = from;
    for (const QStringRef& part : parts) {
        current = current.findChild(part);
        if (!current.isValid())
            break;
    }
    return current;
}

QIODevice* Archive::makeReadOnlyDevice(const Entry& entry) const
{
    if (!entry.isFile())
        return nullptr;

    // The entry need not come from this archive's tree, so its window is checked again here.
    if (!fitsInData(entry, m_treeOffset - m_dataOffset))
        return nullptr;

    auto* file = new QFile(m_path);
    if (!file->open(QIODevice::ReadOnly)) {
        const QString error = file->errorString();
        delete file;
        fail(QStringLiteral("Kelpak cannot open kelpak file: %1").arg(error));
    }
    // The window begins at dataOffset plus the entry's offset: with data at 34 and offset 100,
    // reading starts at byte 134 and covers size bytes.
    QIODevice* device = new IODeviceView(file, m_dataOffset + entry.offset(), entry.size());
    if (!device->open(QIODevice::ReadOnly)) {
        // The file has shrunk since it was loaded: a read failure, not an
        // entry without content.
        const QString error = device->errorString();
        delete device;
        fail(QStringLiteral("Kelpak cannot read '%1': %2").arg(entry.name(), error));
    }
    if (entry.options().testFlag(Entry::Compressed)) {
        device = new CompressedDevice(device, true);
        if (!device->open(QIODevice::ReadOnly)) {
            delete device;
            fail(QStringLiteral("Kelpak cannot open compressed file"));
        }
    }
    // The signal is not const, while this method is.
    emit const_cast<Archive*>(this)->entryOpened(entry);
    return device;
}

} // namespace kelpak
