/*
 * Deletes the QDataStream a handler stored in a job's "stream" property.
 */
#include "BaseHandler.h"

#include <QDataStream>
#include <QVariant>

void BaseHandler::cleanStream(QObject* object)
{
    if (!object)
        return;
    QVariant value = object->property("stream");
    void* pointer = nullptr;
    // A property that is neither void* nor convertible to it leaves `pointer` null, and deleting
    // null does nothing.
    if (value.userType() == QMetaType::VoidStar)
        pointer = value.value<void*>();
    else if (value.convert(QMetaType::VoidStar))
        pointer = value.value<void*>();
    delete static_cast<QDataStream*>(pointer);
}
