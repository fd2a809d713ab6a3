#pragma once

#include "IResponse.h"

#include <QString>

// A failure: {"code": code, "message": the message as a map when it is a JSON
// object, else as text}.
class CErrorResponse : public IResponse
{
public:
    CErrorResponse(int code, const QString& message);
    QVariantMap data() const override;

    int code;
    QString message;
};
