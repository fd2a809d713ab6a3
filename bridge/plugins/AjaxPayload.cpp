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

namespace {

// A header name must be an HTTP token: anything else (a space, a colon, a
// line break) would break the request line by line, and with it the
// connection that the next request reuses.
bool isToken(const QByteArray& name)
{
    static const QByteArray separators("!#$%&'*+-.^_`|~");
    if (name.isEmpty())
        return false;
    for (const char c : name) {
        const bool alphanumeric = (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9');
        if (!alphanumeric && !separators.contains(c))
            return false;
    }
    return true;
}

// A value holding CR or LF would start a header (or a request) of its own;
// NUL ends it early.
bool isSafeValue(const QByteArray& value)
{
    return !value.contains('\r') && !value.contains('\n') && !value.contains('\0');
}

} // namespace

void AjaxPayload::setHeaders(const QVariantMap& headers)
{
    for (auto header = headers.cbegin(); header != headers.cend(); ++header) {
        const QByteArray name = header.key().toUtf8();
        const QByteArray value = header.value().toByteArray();
        if (!isToken(name) || !isSafeValue(value)) {
            qWarning("Header '%s' is not sent: its name or value cannot be part of a request.",
                     qUtf8Printable(QString::fromUtf8(name.toPercentEncoding())));
            continue;
        }
        request->setRawHeader(name, value);
    }
    if (!request->hasRawHeader("Content-Type"))
        request->setHeader(QNetworkRequest::ContentTypeHeader, QStringLiteral("application/json"));
}
