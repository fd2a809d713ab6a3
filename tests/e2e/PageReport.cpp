/*
 * Turns a program log into a PageReport and then into a list of problems: parse keeps only the
 * lines that, once trimmed, end in an "E2E" marker followed by one of six words, and fills the
 * report's fields from them. problems then compares those fields with a list of required case
 * names and returns one line per finding, or an empty string when there is nothing to report.
 */
#include "PageReport.h"

#include <QRegularExpression>

PageReport PageReport::parse(const QString& logText)
{
    PageReport report;
    // The pattern has no start anchor, so anything the log puts before "E2E" on a line is allowed.
    // The text after the word is optional and comes back empty when it is absent.
    static const QRegularExpression line(QStringLiteral("E2E (PHASE|PLAN|CASE|INFO|WAIT|END)(?: (.*))?$"));
    for (const QString& raw : logText.split(QLatin1Char('\n'))) {
        const QRegularExpressionMatch m = line.match(raw.trimmed());
        if (!m.hasMatch())
            continue;
        const QString word = m.captured(1);
        const QString rest = m.captured(2);
        if (word == QLatin1String("PHASE")) {
            report.phase = rest;
        } else if (word == QLatin1String("PLAN")) {
            report.plan = rest.split(QLatin1Char(','), Qt::SkipEmptyParts);
        } else if (word == QLatin1String("CASE")) {
            const int space = rest.indexOf(QLatin1Char(' '));
            // A CASE line needs a name, a space and a result. A later line for the same name
            // overwrites the earlier result.
            if (space > 0)
                report.results.insert(rest.left(space), rest.mid(space + 1));
        } else if (word == QLatin1String("INFO")) {
            report.infos << rest;
        } else if (word == QLatin1String("WAIT")) {
            report.waits << rest;
        } else {
            // Only END reaches this branch. A second END line overwrites endLine.
            report.ended = true;
            report.endLine = rest;
        }
    }
    return report;
}

QString PageReport::problems(const QStringList& required) const
{
    QStringList out;
    if (phase.isEmpty())
        out << QStringLiteral("the page never reported its phase (it did not load or has no web channel)");
    for (const QString& name : required)
        if (!plan.contains(name))
            out << QStringLiteral("required case %1 was not planned").arg(name);
    for (auto it = results.cbegin(); it != results.cend(); ++it)
        if (it.value() != QLatin1String("PASS"))
            out << QStringLiteral("case %1: %2").arg(it.key(), it.value());
    for (const QString& name : plan)
        if (!results.contains(name))
            out << QStringLiteral("case %1 did not finish").arg(name);
    if (!ended)
        out << QStringLiteral("the page did not reach its end");
    return out.join(QLatin1Char('\n'));
}
