/*
 * Builds, queries and serializes the nodes of an archive's entry tree. Writing recurses through
 * operator<<, and reading is handed to EntryRecordReader, whose exceptions operator>> turns into
 * an invalid entry and a corrupt stream status.
 */
#include "kelpak/Entry.h"

#include "kelpak/EntryRecordReader.h"

#include <QDataStream>

#include <stdexcept>

namespace kelpak {

// Even the default, invalid entry carries the Directory flag, which is why an unnamed lookup
// result reports isDir().
Entry::Entry(const QString& name, const QVector<Entry>& children)
    : m_children(children)
    , m_options(Directory)
    , m_name(name)
{
}

Entry::Entry(const QString& name, qint64 offset, qint64 size)
    : m_offset(offset)
    , m_size(size)
    , m_name(name)
{
}

QString Entry::name() const { return m_name; }
qint64 Entry::offset() const { return m_offset; }
void Entry::setOffset(qint64 offset) { m_offset = offset; }
qint64 Entry::size() const { return m_size; }
void Entry::setSize(qint64 size) { m_size = size; }
Entry::Options Entry::options() const { return m_options; }
void Entry::setOptions(Options options) { m_options = options; }
QByteArray Entry::hash() const { return m_hash; }
void Entry::setHash(const QByteArray& hash) { m_hash = hash; }
QVector<Entry> Entry::children() const { return m_children; }

void Entry::add(const Entry& child) { m_children.append(child); }

bool Entry::isFile() const { return !m_options.testFlag(Directory); }
bool Entry::isDir() const { return m_options.testFlag(Directory); }
bool Entry::isValid() const { return !m_name.isEmpty(); }

// Ordering compares names case-sensitively, unlike findChild, which ignores case.
bool Entry::operator<(const Entry& other) const { return m_name < other.m_name; }

// Searches only the direct children, in a linear pass.
Entry Entry::findChild(QStringRef name) const
{
    for (const Entry& child : m_children) {
        if (name.compare(child.m_name, Qt::CaseInsensitive) == 0)
            return child;
    }
    return Entry();
}

QDataStream& operator<<(QDataStream& out, const Entry& entry)
{
    // Field order is name, offset, size, options, child count, the children recursively, then the
    // hash, with the hash after the subtree. EntryRecordReader reads the fields in this same
    // order.
    out << entry.m_name << entry.m_offset << entry.m_size << qint32(entry.m_options)
        << quint32(entry.m_children.size());
    for (const Entry& child : entry.m_children)
        out << child;
    out << entry.m_hash;
    return out;
}

QDataStream& operator>>(QDataStream& in, Entry& entry)
{
    try {
        entry = EntryRecordReader(in).read();
    } catch (const std::runtime_error&) {
        entry = Entry();
        // A status the stream already carries is kept, and ReadCorruptData is set only when none
        // was.
        if (in.status() == QDataStream::Ok)
            in.setStatus(QDataStream::ReadCorruptData);
    }
    return in;
}

} // namespace kelpak
