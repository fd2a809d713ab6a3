#pragma once

#include <QEvent>
#include <QMetaObject>
#include <QSharedData>
#include <QString>
#include <QVariantMap>

// An application event for the page. Concrete events derive from it, are
// gadgets with their own properties and pass their staticMetaObject to this
// constructor; serialize() then turns every property into the page's map.
// Immutable after construction; carried around in a QMLEvent handle.
class QMLEventData : public QSharedData
{
    Q_GADGET
    Q_PROPERTY(int type READ type)
    Q_PROPERTY(QString className READ className)
public:
    explicit QMLEventData(const QMetaObject& metaObject);
    QMLEventData(const QMLEventData& other);
    QMLEventData& operator=(const QMLEventData&) = delete;
    virtual ~QMLEventData();

    virtual int type() const = 0;
    QString className() const;

    // Every property of the concrete class (inherited ones first) by name.
    QVariantMap serialize() const;

    // One number of the user event range per event class, fixed on first use.
    template <typename T>
    static int eventType()
    {
        static const int number = QEvent::registerEventType(-1);
        return number;
    }

private:
    const QMetaObject* metaObject;
};
