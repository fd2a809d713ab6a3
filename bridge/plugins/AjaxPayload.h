#pragma once

#include <QByteArray>
#include <QNetworkRequest>
#include <QObject>
#include <QVariant>
#include <QVariantMap>

#include <memory>

// The description of one HTTP request: verb, body and request (URL and headers).
class AjaxPayload : public QObject
{
    Q_OBJECT
public:
    // The key names are the verbs sent.
    // Fixed as int: -1 stands for "no such verb".
    enum Method : int { GET, POST, HEAD, PUT, PATCH, DELETE, OPTIONS };
    Q_ENUM(Method)

    explicit AjaxPayload(QObject* parent = nullptr);

    // The verb named exactly (case-sensitive) by `name`; -1 when none matches.
    void setMethod(const QString& name);
    // A map or list as compact JSON; anything else as its byte form.
    void setData(const QVariant& value);
    // Each entry as a raw header; "application/json" as the content type
    // unless one of the entries sets it (in any letter case). An entry whose
    // name is not an HTTP token, or whose value holds CR, LF or NUL, is
    // skipped.
    void setHeaders(const QVariantMap& headers);

    Method method = static_cast<Method>(-1);
    QByteArray body;
    std::shared_ptr<QNetworkRequest> request;
};
