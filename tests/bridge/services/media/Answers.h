#pragma once

#include "JSInterface.h"

#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Everything the service object sends to the page, in order.
class Answers : public QObject
{
    Q_OBJECT
public:
    explicit Answers(JSInterface& service)
    {
        connect(&service, SIGNAL(invokeJSCall(QString, QVariantMap&)),
                this, SLOT(record(QString, QVariantMap&)));
    }

    QStringList names;
    QList<QVariantMap> maps;

    void clear()
    {
        names.clear();
        maps.clear();
    }
    // The map of the first answer of that name; empty when there is none.
    QVariantMap first(const QString& name) const
    {
        const int i = names.indexOf(name);
        return i < 0 ? QVariantMap() : maps.at(i);
    }
    // The names of the answers that are not change events ("...Changed").
    QStringList callbacks() const
    {
        QStringList result;
        for (const QString& name : names)
            if (!name.endsWith(QLatin1String("Changed")))
                result << name;
        return result;
    }

public slots:
    void record(QString name, QVariantMap& map)
    {
        names << name;
        maps << map;
    }
};
