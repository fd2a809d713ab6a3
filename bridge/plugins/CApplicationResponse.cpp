/*
 * The application plugin's start response; data() is always empty.
 */
#include "CApplicationResponse.h"

QVariantMap CApplicationResponse::data() const
{
    return QVariantMap();
}
