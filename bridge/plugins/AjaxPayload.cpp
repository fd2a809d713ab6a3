#include "AjaxPayload.h"

#include <QJsonDocument>
#include <QMetaEnum>

#include <cstring>

AjaxPayload::AjaxPayload(QObject* parent)
    : QObject(parent)
    , request(std::make_shared<QNetworkRequest>(QUrl()))
{
}

void AjaxPayload::setMethod(const QString& name)
{
    const QByteArray key = name.toUtf8();
    const QMetaEnum methods = QMetaEnum::fromType<Method>();
    method = static_cast<Method>(-1);
    for (int i = 0; i < methods.keyCount(); ++i) {
        if (std::strcmp(methods.key(i), key.constData()) == 0) {
            method = static_cast<Method>(methods.value(i));
            return;
        }
    }
}

void AjaxPayload::setData(const QVariant& value)
{
    body = QJsonDocument::fromVariant(value).toJson(QJsonDocument::Compact);
    if (body.isEmpty())
        body = value.toByteArray();
}

void AjaxPayload::setHeaders(const QVariantMap& headers)
{
    for (auto header = headers.cbegin(); header != headers.cend(); ++header)
        request->setRawHeader(header.key().toUtf8(), header.value().toByteArray());
    if (!request->hasRawHeader("Content-Type"))
        request->setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
}
