#pragma once

#include <QMetaType>
#include <QSharedPointer>
#include <QVariantMap>

// The outcome of a task. data() is the payload map that the caller sends to
// the page (the caller adds the request's "uuid"). Always held in a
// QSharedPointer<IResponse>; deleted with its last pointer.
class IResponse
{
public:
    virtual ~IResponse() = default;
    virtual QVariantMap data() const = 0;
};

Q_DECLARE_METATYPE(QSharedPointer<IResponse>)
