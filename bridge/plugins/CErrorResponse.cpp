/*
 * Builds the payload of failures, keeping the message structured when it parses as a JSON object.
 */
#include "CErrorResponse.h"

#include "bridge/protocol/Constants.h"

#include <QJsonDocument>
#include <QJsonObject>

CErrorResponse::CErrorResponse(int code, const QString& message)
    : code(code)
    , message(message)
{
}

QVariantMap CErrorResponse::data() const
{
    QVariantMap map;
    map.insert(Constants::name(Constants::Other::code), code);
    // For example, {"a":1} becomes a map, while "timeout", a JSON array or an empty message stays
    // plain text.
    const QJsonDocument json = QJsonDocument::fromJson(message.toUtf8());
    if (json.isObject())
        map.insert(Constants::name(Constants::Other::message), json.object().toVariantMap());
    else
        map.insert(Constants::name(Constants::Other::message), message);
    return map;
}
