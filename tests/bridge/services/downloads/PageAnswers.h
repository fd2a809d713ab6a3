/*
 * Records what the service sends to the page by listening to its invokeJSCall signal and appending
 * each call's name and map to two parallel lists, one index per call. The queries filter those
 * lists by name, and clear empties both together.
 */
#pragma once

#include "JSInterface.h"

#include <QList>
#include <QStringList>
#include <QVariantMap>

// Records every answer and event the service object sends to the page.
class PageAnswers : public QObject
{
public:
    explicit PageAnswers(JSInterface& service)
    {
        connect(&service, &JSInterface::invokeJSCall, this, [this](QString name, QVariantMap& map) {
            names << name;
            maps << map;
        });
    }

    int count(const QString& name) const { return names.count(name); }

    // The maps sent under `name`, in order.
    QList<QVariantMap> all(const QString& name) const
    {
        QList<QVariantMap> found;
        for (int i = 0; i < names.size(); ++i)
            if (names.at(i) == name)
                found << maps.at(i);
        return found;
    }

    QVariantMap last(const QString& name) const
    {
        const QList<QVariantMap> found = all(name);
        // An empty map stands for "never sent", so a test comparing it with a full map fails
        // instead of reading past the end.
        return found.isEmpty() ? QVariantMap() : found.last();
    }

    void clear()
    {
        names.clear();
        maps.clear();
    }

    QStringList names;
    QList<QVariantMap> maps;
};
