/*
 * Wraps a copy of a QMLEvent; data() returns its serialized form.
 */
#include "CApplicationEvent.h"

CApplicationEvent::CApplicationEvent(const QMLEvent& event)
    : event(event)
{
}

QVariantMap CApplicationEvent::data() const
{
    return event.serialize();
}
