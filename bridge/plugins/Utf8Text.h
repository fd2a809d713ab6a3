#pragma once

#include <QByteArray>
#include <QString>

// `bytes` decoded as UTF-8 up to its first zero byte (all of it when it has none).
inline QString utf8UpToZero(const QByteArray& bytes)
{
    const int zero = bytes.indexOf('\0');
    return QString::fromUtf8(zero < 0 ? bytes : bytes.left(zero));
}
