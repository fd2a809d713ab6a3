#pragma once

#include "QMLEventData.h"

#include <QExplicitlySharedDataPointer>
#include <QMetaType>

// Shared handle on an application event; this is what travels through the
// applicationEvent(QMLEvent) signals from the application object to the page.
// Copies share one immutable QMLEventData, deleted with the last handle.
class QMLEvent
{
    Q_GADGET
    Q_PROPERTY(int type READ type)
    Q_PROPERTY(QString className READ className)
public:
    // Takes ownership of data (created with new, never deleted by the caller).
    explicit QMLEvent(QMLEventData* data);
    // An empty file-open event; needed by the meta-type system.
    QMLEvent();
    QMLEvent(const QMLEvent& other);
    QMLEvent& operator=(const QMLEvent& other);
    virtual ~QMLEvent();

    int type() const;
    QString className() const;
    Q_INVOKABLE QVariantMap serialize() const;

private:
    QExplicitlySharedDataPointer<QMLEventData> d;
};

Q_DECLARE_METATYPE(QMLEvent)
