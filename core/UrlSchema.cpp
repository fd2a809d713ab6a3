/*
 * Each scheme name is built once, on its first call, and returned by value.
 */
#include "UrlSchema.h"

namespace Constants {

QString UrlSchema::file()
{
    static const QString name = QStringLiteral("file");
    return name;
}

QString UrlSchema::kelzip()
{
    static const QString name = QStringLiteral("kelzip");
    return name;
}

} // namespace Constants
