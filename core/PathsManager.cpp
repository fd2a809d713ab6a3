/*
 * Builds the program's table of named paths once, in the constructor, from the platform's standard
 * locations, the executable's folder and the fixed archive prefix, and then answers lookups by key
 * from that table. Later set() calls add or replace entries in the same hash that get() reads.
 */
#include "PathsManager.h"

#include <QCoreApplication>
#include <QStandardPaths>

const QString PathsManager::wrapperRoot = QStringLiteral("/wrapper/wrapper/");

namespace {
// The first of the standard locations, or an empty path when the platform
// knows none.
QString firstLocation(QStandardPaths::StandardLocation location)
{
    // value(0) gives an empty string when the list is empty, so a missing location becomes an
    // empty path rather than an out-of-range access.
    return QStandardPaths::standardLocations(location).value(0);
}
}

PathsManager::PathsManager(QObject* parent)
    : QObject(parent)
{
    const QString appData = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
    const QString appDir = QCoreApplication::applicationDirPath();

    const QString home = firstLocation(QStandardPaths::HomeLocation);
    const QString download = firstLocation(QStandardPaths::DownloadLocation);
    const QString logs = appData + QStringLiteral("/appLogs.txt");
    const QString contents = appData + QStringLiteral("/contents");
    const QString index = wrapperRoot + QStringLiteral("index.html");
    // Both files sit in the Resources folder one level above the executable's folder, as laid out
    // in a macOS application bundle.
    const QString archive = appDir + QStringLiteral("/../Resources/data.bin");
    const QString config = appDir + QStringLiteral("/../Resources/kelshell.config");
    const QString localStorageRoot = appData;
    const QString startup = QStringLiteral("file://") + index + QStringLiteral("?backend=desktop&platform=mac");
    const QString documents = firstLocation(QStandardPaths::DocumentsLocation);

    paths.insert(QStringLiteral("homePath"), home);
    paths.insert(QStringLiteral("downloadPath"), download);
    paths.insert(QStringLiteral("wrapperRootPath"), wrapperRoot);
    paths.insert(QStringLiteral("wrapperAccessPath"), wrapperRoot);
    paths.insert(QStringLiteral("contentsPath"), contents);
    paths.insert(QStringLiteral("wrapperIndexPath"), index);
    paths.insert(QStringLiteral("wrapperArchivePath"), archive);
    paths.insert(QStringLiteral("configPath"), config);
    paths.insert(QStringLiteral("localStorageRootPath"), localStorageRoot);
    paths.insert(QStringLiteral("wrapperStartupPath"), startup);
    paths.insert(QStringLiteral("logsPath"), logs);
    paths.insert(QStringLiteral("documentsPath"), documents);
}

QString PathsManager::get(const QString& key, const QString& defValue) const
{
    // Unknown keys give defValue, which is an empty string by default.
    return paths.value(key, defValue);
}

void PathsManager::set(const QString& key, const QString& path)
{
    paths.insert(key, path);
}
