#pragma once

#include "kelpak/kelpak_export.h"

#include <QByteArray>
#include <QFlags>
#include <QMetaType>
#include <QString>
#include <QStringRef>
#include <QVector>

class QDataStream;

namespace kelpak {

// One node of an archive's entry tree: a folder with its children, or a file
// that points at its stored bytes in the archive's data area.
//
// An entry is valid exactly when it has a name; the invalid entry that lookups
// return is a nameless folder without children.
class KELPAK_EXPORT Entry
{
public:
    enum Option {
        Compressed = 2, // stored as a sequence of compressed pages
        Directory = 4,  // a folder
    };
    Q_DECLARE_FLAGS(Options, Option)

    // A folder; with no arguments, the invalid entry.
    Entry(const QString& name = QString(), const QVector<Entry>& children = QVector<Entry>());
    // A file stored raw.
    Entry(const QString& name, qint64 offset, qint64 size);

    QString name() const;
    qint64 offset() const;
    void setOffset(qint64 offset);
    qint64 size() const;
    void setSize(qint64 size);
    Options options() const;
    void setOptions(Options options);
    // MD5 digest (16 raw bytes) of a file's contents before compression; null for a folder.
    QByteArray hash() const;
    void setHash(const QByteArray& hash);
    QVector<Entry> children() const;

    void add(const Entry& child);

    bool isFile() const;
    bool isDir() const;
    bool isValid() const;

    bool operator<(const Entry& other) const;

    // The first child, in stored order, whose name equals `name` regardless of
    // case; the invalid entry when there is none.
    Entry findChild(QStringRef name) const;

private:
    friend KELPAK_EXPORT QDataStream& operator<<(QDataStream& out, const Entry& entry);
    friend KELPAK_EXPORT QDataStream& operator>>(QDataStream& in, Entry& entry);
    friend class EntryRecordReader;
    friend class Archive;

    QVector<Entry> m_children;
    QByteArray m_hash;
    Options m_options;
    qint64 m_offset = 0;
    qint64 m_size = 0;
    QString m_name;
};

// One entry record with its subtree, in the archive's tree layout.
KELPAK_EXPORT QDataStream& operator<<(QDataStream& out, const Entry& entry);
// Reads one entry record with its subtree. A malformed record (truncated, a
// child count the remaining bytes cannot hold, nesting too deep) leaves the
// entry invalid and sets the stream's status to QDataStream::ReadCorruptData.
KELPAK_EXPORT QDataStream& operator>>(QDataStream& in, Entry& entry);

} // namespace kelpak

Q_DECLARE_OPERATORS_FOR_FLAGS(kelpak::Entry::Options)
Q_DECLARE_METATYPE(kelpak::Entry)
