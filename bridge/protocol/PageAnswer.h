#pragma once

#include <QString>
#include <QVariantMap>

// Building blocks of the maps answered to the page.
namespace PageAnswer {

// The map of an answer to the call `uuid`: {"uuid": uuid}.
inline QVariantMap withUuid(const QString& uuid)
{
    return QVariantMap{{QStringLiteral("uuid"), uuid}};
}

} // namespace PageAnswer
