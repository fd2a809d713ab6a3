#pragma once

#include "JSInterface.h"

#include <QList>
#include <QObject>
#include <QStringList>
#include <QVariantMap>

// Records every answer and event that the service object sends to the page.
class Answers : public QObject
{
    Q_OBJECT
public:
    explicit Answers(JSInterface& service)
    {
        connect(&service, &JSInterface::invokeJSCall, this, &Answers::record);
    }

    QStringList names;
    QList<QVariantMap> maps;

    int count(const QString& name) const { return names.count(name); }

    // The map of the first answer named `name` with "uuid" == uuid.
    QVariantMap find(const QString& name, const QString& uuid) const
    {
        for (int i = 0; i < names.size(); ++i) {
            if (names.at(i) == name && maps.at(i).value("uuid").toString() == uuid)
                return maps.at(i);
        }
        return QVariantMap();
    }

public slots:
    void record(QString name, QVariantMap& map)
    {
        names << name;
        maps << map;
    }
};
