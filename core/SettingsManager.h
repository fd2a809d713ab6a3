#pragma once

#include <QMutex>
#include <QObject>
#include <QSharedPointer>
#include <QVariant>
#include <QVariantMap>

class QSettings;

// Read-only view on the INI configuration file (path "configPath"), safe to
// query from any thread. Reach it through Singleton<SettingsManager>.
class SettingsManager : public QObject
{
    Q_OBJECT
public:
    explicit SettingsManager(QObject* parent = nullptr);
    ~SettingsManager() override;

    Q_INVOKABLE QVariant get(const QString& group, const QString& key,
                             const QVariant& defValue = QVariant()) const;
    // Every key of the group (nested keys as "sub/key") with its value as text.
    Q_INVOKABLE QVariantMap getGroup(const QString& group) const;
    void fillGroup(const QString& group, QVariantMap& target) const;

    // Absolute path of the content archive: [wrapper] archivePath, relative
    // values taken inside the program's folder; the bundle's data.bin by default.
    QString wrapperArchivePath() const;

private:
    QSharedPointer<QSettings> settings;
    mutable QMutex mutex;
};
