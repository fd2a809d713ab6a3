/*
 * Stands in for the real archive: an archive that holds only the given names, answering for each
 * one with the name's own UTF-8 bytes as its content. The open method returns a read-only QBuffer
 * allocated with new and kept nowhere, so its caller must delete it.
 */
#pragma once

#include "content/ArchiveAccessManager.h"

#include <QBuffer>
#include <QSet>

// An archive that holds the given names, each with its name as content.
class FakeArchive : public ArchiveAccessManager
{
public:
    explicit FakeArchive(const QStringList& names)
        : names(names.begin(), names.end())
    {
    }
    // Membership is an exact, case-sensitive match against the names given to the constructor.
    bool contains(const QString& path) const override { return names.contains(path); }
    // Returns the path's bytes even for a name the archive does not hold.
    QByteArray readAll(const QString& path) const override { return path.toUtf8(); }
    QIODevice* open(const QString& path) const override
    {
        auto* buffer = new QBuffer;
        buffer->setData(path.toUtf8());
        buffer->open(QIODevice::ReadOnly);
        return buffer;
    }

private:
    QSet<QString> names;
};
