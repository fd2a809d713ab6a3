#pragma once

#include "IResponse.h"

#include <QByteArray>
#include <QList>
#include <QNetworkReply>

// A successful HTTP answer: {"code": status, "headers": {lower-cased name:
// value}, "response": the body as a map when it is a JSON object, else as text}.
class CNetworkAjaxResponse : public IResponse
{
public:
    CNetworkAjaxResponse(int code, const QByteArray& body,
                         const QList<QNetworkReply::RawHeaderPair>& headers);
    QVariantMap data() const override;

    int code;
    QByteArray body;
    QList<QNetworkReply::RawHeaderPair> headers;
};
