#pragma once

#include <QHash>
#include <QObject>
#include <QString>

// Table of the named absolute paths and URLs of the program: where the
// packaged content lies, where configuration and log are, where local data,
// contents and downloads go, and the URL the web view starts on.
//
// Filled once by the constructor (plus "localStoragePath" at start-up) on the
// GUI thread, read-only afterwards; reach it through Singleton<PathsManager>.
// The keys are the names of Constants::PathManager's enumerators.
class PathsManager : public QObject
{
    Q_OBJECT
public:
    explicit PathsManager(QObject* parent = nullptr);

    Q_INVOKABLE QString get(const QString& key, const QString& defValue = QString()) const;
    Q_INVOKABLE void set(const QString& key, const QString& path);

    // The prefix under which the package inside the archive is addressed.
    static const QString wrapperRoot;

private:
    QHash<QString, QString> paths;
};
