/*
 * Turns a successful reply's status, raw headers and body into the map sent to the page.
 */
#include "CNetworkAjaxResponse.h"

#include "Utf8Text.h"
#include "bridge/protocol/Constants.h"

#include <QJsonDocument>
#include <QJsonObject>

CNetworkAjaxResponse::CNetworkAjaxResponse(int code, const QByteArray& body,
                                           const QList<QNetworkReply::RawHeaderPair>& headers)
    : code(code)
    , body(body)
    , headers(headers)
{
}

QVariantMap CNetworkAjaxResponse::data() const
{
    // Header names are case-insensitive: a later pair of the same name wins.
    QVariantMap headerMap;
    // For example, the pairs "Content-Type: a" and "content-type: b" give one key, content-type,
    // with the value b.
    for (const QNetworkReply::RawHeaderPair& pair : headers)
        headerMap.insert(utf8UpToZero(pair.first).toLower(), utf8UpToZero(pair.second));

    QVariantMap map;
    map.insert(Constants::name(Constants::Other::code), code);
    map.insert(Constants::name(Constants::Network::headers), headerMap);

    // A JSON array, a scalar or invalid JSON is sent as text through utf8UpToZero.
    const QJsonDocument json = QJsonDocument::fromJson(body);
    if (json.isObject())
        map.insert(Constants::name(Constants::Network::response), json.object().toVariantMap());
    else
        map.insert(Constants::name(Constants::Network::response), utf8UpToZero(body));
    return map;
}
