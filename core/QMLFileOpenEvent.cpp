/*
 * A file-open event holding one URL; all its instances share one event type number taken on first
 * use.
 */
#include "QMLFileOpenEvent.h"

QMLFileOpenEvent::QMLFileOpenEvent()
    : QMLFileOpenEvent(QUrl())
{
}

QMLFileOpenEvent::QMLFileOpenEvent(const QUrl& url)
    : QMLEventData(QMLFileOpenEvent::staticMetaObject)
    , m_url(url)
{
}

int QMLFileOpenEvent::type() const
{
    return QMLEventData::eventType<QMLFileOpenEvent>();
}

QUrl QMLFileOpenEvent::url() const
{
    return m_url;
}
