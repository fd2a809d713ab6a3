#pragma once

#include <QMap>
#include <QString>
#include <QStringList>

// What the test package's page reported in one run, read from the program's
// log: the lines the page writes as "E2E <word> ..." on its console.
class PageReport
{
public:
    static PageReport parse(const QString& logText);

    QString phase;                     // "first" or "second"; empty when the page never ran
    QStringList plan;                  // the cases the page meant to run, in order
    QMap<QString, QString> results;    // case name -> "PASS" or "FAIL: reason"
    QStringList infos;                 // "E2E INFO ..." lines, for the test output
    QStringList waits;                 // "E2E WAIT ..." lines
    bool ended = false;                // the page reached its "E2E END" line
    QString endLine;

    // Every planned case passed, every required case was planned, nothing
    // failed, and the page reached its end. Otherwise a description of what
    // is wrong.
    QString problems(const QStringList& required) const;
};
