#include "ReadmeText.h"

#include <QFile>
#include <QStringList>

QString readmeText(QString* error)
{
    QFile readme(QStringLiteral(KELSHELL_README));
    if (!readme.open(QIODevice::ReadOnly | QIODevice::Text)) {
        if (error)
            *error = QStringLiteral("cannot read %1: %2").arg(readme.fileName(), readme.errorString());
        return QString();
    }
    return QString::fromUtf8(readme.readAll());
}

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
