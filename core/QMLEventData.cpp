/*
 * Base of the page's events: it keeps the concrete class's meta-object and uses it for the class
 * name and for serialize().
 */
#include "QMLEventData.h"

#include <QMetaProperty>

QMLEventData::QMLEventData(const QMetaObject& metaObject)
    : metaObject(&metaObject)
{
}

QMLEventData::QMLEventData(const QMLEventData& other)
    : QSharedData()
    , metaObject(other.metaObject)
{
}

QMLEventData::~QMLEventData() = default;

QString QMLEventData::className() const
{
    return QString::fromLatin1(metaObject->className());
}

QVariantMap QMLEventData::serialize() const
{
    QVariantMap map;
    // propertyCount() counts inherited properties too, so type and className appear in every map.
    for (int i = 0; i < metaObject->propertyCount(); ++i) {
        const QMetaProperty property = metaObject->property(i);
        map.insert(QString::fromLatin1(property.name()), property.readOnGadget(this));
    }
    return map;
}
