/*
 * A thin handle: every accessor forwards to the shared event data, and copies only share that
 * data.
 */
#include "QMLEvent.h"

#include "QMLFileOpenEvent.h"

QMLEvent::QMLEvent(QMLEventData* data)
    : d(data)
{
    Q_ASSERT(data);
}

// The default handle holds a file-open event with an empty URL.
QMLEvent::QMLEvent()
    : d(new QMLFileOpenEvent())
{
}

QMLEvent::QMLEvent(const QMLEvent& other) = default;
QMLEvent& QMLEvent::operator=(const QMLEvent& other) = default;
QMLEvent::~QMLEvent() = default;

int QMLEvent::type() const
{
    return d->type();
}

QString QMLEvent::className() const
{
    return d->className();
}

QVariantMap QMLEvent::serialize() const
{
    return d->serialize();
}
