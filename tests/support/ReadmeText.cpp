/*
 * Reads the project's README and page-API reference as UTF-8 text, and picks out a README example
 * log line by its start.
 */
#include "ReadmeText.h"

#include <QFile>
#include <QStringList>

namespace {

QString sourceText(const QString& path, QString* error)
{
    QFile file(path);
    // Text mode turns "\r\n" into "\n", so splitting on '\n' leaves no '\r'.
    if (!file.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(file.fileName(), file.errorString());
        return QString();
    }
    return QString::fromUtf8(file.readAll());
}

} // namespace

QString readmeText(QString* error)
{
    return sourceText(QStringLiteral(KELSHELL_README), error);
}

// Read errors are ignored and give an empty result. The first indented line that matches wins,
// without its four spaces: "    [info] x" becomes "[info] x".
QString readmeLogLine(const QString& start)
{
    const QString indented = QStringLiteral("    ") + start;
    const QStringList lines = readmeText().split(QLatin1Char('\n'));
    for (const QString& line : lines) {
        if (line.startsWith(indented))
            return line.mid(4);
    }
    return QString();
}

QString pageApiText(QString* error)
{
    return sourceText(QStringLiteral(KELSHELL_PAGE_API), error);
}
