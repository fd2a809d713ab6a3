#pragma once

#include "IResponse.h"
#include "core/QMLEvent.h"

// An application event for the page; its payload is the event's properties.
class CApplicationEvent : public IResponse
{
public:
    explicit CApplicationEvent(const QMLEvent& event);
    QVariantMap data() const override;

    QMLEvent event;
};
