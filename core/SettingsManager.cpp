/*
 * Opens the INI file named by the paths table and serves reads from it, each under one mutex,
 * because beginGroup() and endGroup() change the group state that the shared QSettings keeps
 * between calls.
 */
#include "SettingsManager.h"

#include "PathsManager.h"
#include "Singleton.h"

#include <QCoreApplication>
#include <QDir>
#include <QFileInfo>
#include <QMutexLocker>
#include <QSettings>

SettingsManager::SettingsManager(QObject* parent)
    : QObject(parent)
{
    // PathsManager must be constructible at this point; its table decides which file is read.
    const QString path = Singleton<PathsManager>::instance()->get(QStringLiteral("configPath"));
    settings.reset(new QSettings(path, QSettings::IniFormat));
    settings->setIniCodec("UTF-8");
}

SettingsManager::~SettingsManager() = default;

QVariant SettingsManager::get(const QString& group, const QString& key, const QVariant& defValue) const
{
    QMutexLocker lock(&mutex);
    settings->beginGroup(group);
    const QVariant value = settings->value(key, defValue);
    settings->endGroup();
    return value;
}

QVariantMap SettingsManager::getGroup(const QString& group) const
{
    QMutexLocker lock(&mutex);
    QVariantMap result;
    settings->beginGroup(group);
    const QStringList keys = settings->allKeys();
    for (const QString& key : keys)
        result.insert(key, QVariant(settings->value(key).toString()));
    settings->endGroup();
    return result;
}

void SettingsManager::fillGroup(const QString& group, QVariantMap& target) const
{
    // Replaces the whole target map, so keys it held before are dropped.
    target = getGroup(group);
}

QString SettingsManager::wrapperArchivePath() const
{
    const QString bundled = Singleton<PathsManager>::instance()->get(QStringLiteral("wrapperArchivePath"));
    QString path = get(QStringLiteral("wrapper"), QStringLiteral("archivePath"), bundled).toString();
    // A relative value such as pkg/data.bin, with the program in /opt/app, becomes
    // /opt/app/pkg/data.bin.
    if (QFileInfo(path).isRelative())
        path = QDir(QCoreApplication::applicationDirPath()).filePath(path);
    return QFileInfo(path).absoluteFilePath();
}
