#pragma once

#include "bridge/content/ArchiveAccessManager.h"
#include "core/ArchiveException.h"

#include <QBuffer>
#include <QHash>
#include <QStringList>

// An archive held in memory: members by archive path. Counts the devices it
// hands out; a member can be made to fail on open (ArchiveException) or to
// fail while it is read.
class FakeArchive : public ArchiveAccessManager
{
public:
    FakeArchive() = default;
    // An archive that holds these names, each with its name as content.
    explicit FakeArchive(const QStringList& names)
    {
        for (const QString& name : names)
            members.insert(name, name.toUtf8());
    }

    QHash<QString, QByteArray> members;
    QStringList throwOnOpen;
    QStringList failOnRead;
    mutable int opened = 0;

    bool contains(const QString& path) const override
    {
        return !path.isEmpty() && members.contains(path);
    }

    QByteArray readAll(const QString& path) const override { return members.value(path); }

    QIODevice* open(const QString& path) const override
    {
        if (throwOnOpen.contains(path))
            throw ArchiveException(-7, QStringLiteral("cannot open file: ") + path);
        ++opened;
        QIODevice* device = failOnRead.contains(path) ? static_cast<QIODevice*>(new FailingDevice)
                                                      : new QBuffer;
        if (auto* buffer = qobject_cast<QBuffer*>(device))
            buffer->setData(members.value(path));
        device->open(QIODevice::ReadOnly);
        return device;
    }

private:
    // Gives some bytes, then a read error.
    class FailingDevice : public QIODevice
    {
    public:
        bool isSequential() const override { return true; }

    protected:
        qint64 readData(char* data, qint64 maxSize) override
        {
            if (given >= 3) {
                setErrorString(QStringLiteral("damaged"));
                return -1;
            }
            ++given;
            const qint64 n = qMin<qint64>(maxSize, 4);
            memset(data, 'x', size_t(n));
            return n;
        }
        qint64 writeData(const char*, qint64) override { return -1; }

    private:
        int given = 0;
    };
};
