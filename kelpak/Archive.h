#pragma once

#include "kelpak/Entry.h"
#include "kelpak/kelpak_export.h"

#include <QDir>
#include <QObject>
#include <QString>

class QFile;
class QIODevice;

namespace kelpak {

// A KelPak archive: one file holding a whole folder tree. The file starts
// with a 34-byte header (the magic text "KELPAK", a version, the tree offset
// and the data offset, big-endian as QDataStream writes them), then the stored
// bytes of every file back to back, then the entry tree.
//
// Loading reads the header and the tree and checks them against the file: a
// damaged or hostile file throws std::runtime_error and leaves the archive as
// it was. Once loaded the archive is read-only and may be used from several
// threads at once; every device it hands out reads through its own file
// handle and may outlive the archive.
class KELPAK_EXPORT Archive : public QObject
{
    Q_OBJECT
public:
    static constexpr qint16 FormatVersion = 2;
    static constexpr qint64 HeaderSize = 34;

    explicit Archive(QObject* parent = nullptr);
    ~Archive() override;

    // A new archive (owned by the caller) loaded from `path`; null when the
    // file cannot be opened. Throws what load() throws.
    static Archive* makeAndLoad(const QString& path);
    // A new archive (owned by the caller) packed from `dir` into the file
    // `path`; null when that file cannot be created. Throws what save() throws.
    static Archive* makeAndSave(const QString& path, const QDir& dir);

    // Reads header and tree. False when the file cannot be opened; throws
    // NotKelPakArchive for a file without the KelPak magic and
    // std::runtime_error for one that is not a sound KelPak archive. Either
    // way the archive keeps the path and tree it had.
    bool load(const QString& path);
    // Packs `dir` into the file `path`. False when that file cannot be
    // created; throws std::runtime_error for every other failure. Path,
    // offsets and root change only when the whole archive was written.
    bool save(const QDir& dir, const QString& path);

    QString path() const;
    ushort version() const;
    qint64 dataOffset() const;
    qint64 treeOffset() const;
    Entry root() const;

    // The entry at `path` ("/" or "\" separated, empty parts ignored, the
    // first part naming the root folder, names compared regardless of case);
    // the invalid entry when there is none.
    Entry find(const QString& path) const;
    Entry find(QString path, const Entry& root) const;
    Entry find(const QVector<QStringRef>& parts, const Entry& from) const;

    // A new read-only device on a file entry's content, decompressed when it
    // is stored compressed; the caller owns it, and deleting it closes the
    // whole chain below. Null for a folder or for a window that does not lie
    // in the archive's data area. Throws std::runtime_error when the archive
    // file cannot be opened again or no longer holds the entry's bytes.
    QIODevice* makeReadOnlyDevice(const Entry& entry) const;

signals:
    void headLoaded(ushort version, qlonglong dataOffset);
    void entryOpened(const kelpak::Entry& entry);
    void entryCompressed(const kelpak::Entry& entry, qlonglong size, qlonglong compressedSize);

protected:
    // The steps of save(): storing the files below `entry`, one file, and the
    // attempt to store one file compressed.
    void writeEntry(Entry& entry, QDir dir, QIODevice* out, qint64& counter);
    void copyFileToPak(Entry& entry, const QString& filePath, QIODevice* out, qint64& counter);
    void compressAndCopyFileToPak(Entry& entry, QFile* source, QIODevice* out);
    // True for a file that is stored raw: a media file or an empty one.
    bool isCompressedFile(const QFile& file) const;

private:
    QString m_path;
    ushort m_version = 0;
    qint64 m_dataOffset = 0;
    qint64 m_treeOffset = 0;
    Entry m_root;
};

} // namespace kelpak
