#pragma once

#include <QObject>
#include <QString>

namespace Constants {

// The URL schemes of the program: "file" for the start URL and local files,
// "kelzip" for content served from the packaged archive. The key names of
// _UrlSchema are the scheme names.
class UrlSchema : public QObject
{
    Q_OBJECT
public:
    enum class _UrlSchema { file = 0, kelzip = 1 };
    Q_ENUM(_UrlSchema)

    static QString file();
    static QString kelzip();
};

} // namespace Constants
