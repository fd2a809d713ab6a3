/*
 * Random UUID text with its braces cut off: mid(1, 38 - 2) keeps the inner 36 characters.
 */
#include "TaskId.h"

#include <QUuid>

QString makeTaskId()
{
    const QString text = QUuid::createUuid().toString();
    return text.mid(1, text.size() - 2);
}
