// Named paths and the INI configuration with its defaults.
#include "core/PathsManager.h"
#include "core/SettingsManager.h"
#include "core/Singleton.h"

#include <QCoreApplication>
#include <QDir>
#include <QTemporaryDir>
#include <QtTest>

// Checks PathsManager and SettingsManager against three temporary folders. initTestCase points the
// data and home variables at them before any path is asked for. Each configuration case rewrites
// one config file and points the shared PathsManager's configPath at it.
class TestPathsSettings : public QObject
{
    Q_OBJECT
private slots:
    // Runs once before every other slot, so the environment and application names it sets are in
    // place before the Singleton<PathsManager> instance is first used. A failed QVERIFY here
    // aborts the whole run.
    void initTestCase();

    void namedPaths_data();
    void namedPaths();
    void getAndSet();

    void configurationValues_data();
    void configurationValues();
    void getGroupFlattensNestedGroupsAsText();
    void archivePath_data();
    void archivePath();

private:
    void useConfig(const QByteArray& text);

    QTemporaryDir data;
    QTemporaryDir home;
    QTemporaryDir configDir;
    QString configPath;
};

void TestPathsSettings::initTestCase()
{
    QVERIFY(data.isValid() && home.isValid() && configDir.isValid());
    qputenv("XDG_DATA_HOME", data.path().toLocal8Bit());
    qputenv("HOME", home.path().toLocal8Bit());
    QCoreApplication::setOrganizationName(QStringLiteral("Kelvaran"));
    QCoreApplication::setApplicationName(QStringLiteral("Parloria"));
    configPath = configDir.filePath(QStringLiteral("kelshell.config"));
}

void TestPathsSettings::namedPaths_data()
{
    QTest::addColumn<QString>("key");
    QTest::addColumn<QString>("expected");
    // The application data folder is expected under XDG_DATA_HOME, followed by the organization
    // and application names set in initTestCase.
    const QString appData = data.path() + QStringLiteral("/Kelvaran/Parloria");
    const QString appDir = QCoreApplication::applicationDirPath();
    QTest::newRow("homePath") << "homePath" << home.path();
    // The root and access paths are the same fixed string. The index and start-up paths extend it,
    // the start-up one as a file URL with backend and platform query items.
    QTest::newRow("wrapperRootPath") << "wrapperRootPath" << "/wrapper/wrapper/";
    QTest::newRow("wrapperAccessPath") << "wrapperAccessPath" << "/wrapper/wrapper/";
    QTest::newRow("wrapperIndexPath") << "wrapperIndexPath" << "/wrapper/wrapper/index.html";
    QTest::newRow("wrapperStartupPath") << "wrapperStartupPath"
                                        << "file:///wrapper/wrapper/index.html?backend=desktop&platform=mac";
    QTest::newRow("contentsPath") << "contentsPath" << appData + "/contents";
    QTest::newRow("localStorageRootPath") << "localStorageRootPath" << appData;
    QTest::newRow("logsPath") << "logsPath" << appData + "/appLogs.txt";
    // Both the archive and the config file are expected beside the executable in ../Resources, not
    // in the data folder.
    QTest::newRow("wrapperArchivePath") << "wrapperArchivePath" << appDir + "/../Resources/data.bin";
    // Slots run in declaration order, so namedPaths sees the default configPath before useConfig
    // replaces it on the shared instance.
    QTest::newRow("configPath") << "configPath" << appDir + "/../Resources/kelshell.config";
    // The first standard location is expected. value(0) yields an empty string rather than failing
    // when the list is empty.
    QTest::newRow("downloadPath") << "downloadPath"
                                  << QStandardPaths::standardLocations(QStandardPaths::DownloadLocation).value(0);
    QTest::newRow("documentsPath") << "documentsPath"
                                   << QStandardPaths::standardLocations(QStandardPaths::DocumentsLocation).value(0);
    // localStoragePath has no value until something sets it, so get returns an empty string here.
    QTest::newRow("localStoragePath: not before start-up") << "localStoragePath" << "";
}

void TestPathsSettings::namedPaths()
{
    QFETCH(QString, key);
    QFETCH(QString, expected);
    // Rows are checked on the process-wide Singleton instance, which is the same one useConfig
    // changes later.
    QCOMPARE(Singleton<PathsManager>::instance()->get(key), expected);
}

void TestPathsSettings::getAndSet()
{
    // A local PathsManager, so the set calls below leave the shared instance used by the other
    // slots untouched.
    PathsManager paths;
    // The second argument is returned for an unknown key and for a known key that has no value
    // yet. Once a value is set, the stored value wins over it.
    QCOMPARE(paths.get(QStringLiteral("noSuchKey"), QStringLiteral("fallback")), QStringLiteral("fallback"));
    QCOMPARE(paths.get(QStringLiteral("localStoragePath"), QStringLiteral("fallback")), QStringLiteral("fallback"));
    paths.set(QStringLiteral("localStoragePath"), QStringLiteral("/a"));
    paths.set(QStringLiteral("contentsPath"), QStringLiteral("/b"));
    QCOMPARE(paths.get(QStringLiteral("localStoragePath"), QStringLiteral("fallback")), QStringLiteral("/a"));
    QCOMPARE(paths.get(QStringLiteral("contentsPath")), QStringLiteral("/b"));
    // Reachable from QML with the key alone.
    QString viaMeta;
    // invokeMethod returns false when no meta-method get takes a single QString. moc registers a
    // separate one-argument signature for a default argument, so this checks that form.
    QVERIFY(QMetaObject::invokeMethod(&paths, "get", Q_RETURN_ARG(QString, viaMeta), Q_ARG(QString, QStringLiteral("contentsPath"))));
    QCOMPARE(viaMeta, QStringLiteral("/b"));
}

// Removing the file first means a null text leaves no file at all, while an empty but non-null
// text writes an empty file. A failed QVERIFY here returns only from this helper, and the calling
// slot is still marked failed.
void TestPathsSettings::useConfig(const QByteArray& text)
{
    QFile::remove(configPath);
    if (!text.isNull()) {
        QFile file(configPath);
        QVERIFY(file.open(QIODevice::WriteOnly));
        file.write(text);
    }
    // SettingsManager objects built after this call are expected to read the file at this path.
    Singleton<PathsManager>::instance()->set(QStringLiteral("configPath"), configPath);
}

void TestPathsSettings::configurationValues_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("group");
    QTest::addColumn<QString>("key");
    QTest::addColumn<QVariant>("defValue");
    QTest::addColumn<QVariant>("expected");

    // A null QByteArray means there is no config file. The default passed to get is then returned,
    // or an invalid QVariant when no default is given.
    QTest::newRow("no file: default") << QByteArray() << "visual" << "StageX" << QVariant(1024) << QVariant(1024);
    QTest::newRow("no file: no default") << QByteArray() << "visual" << "ProductName" << QVariant() << QVariant();
    QTest::newRow("key missing") << QByteArray("[visual]\nStageX=800\n") << "visual" << "StageY" << QVariant(768) << QVariant(768);
    // Values from the file come back as text: 800 is expected as "800", whatever the default's
    // type.
    QTest::newRow("number as text") << QByteArray("[visual]\nStageX=800\n") << "visual" << "StageX" << QVariant(1024) << QVariant("800");
    QTest::newRow("UTF-8 title") << QByteArray("[visual]\nProductName=Übungsraum 日本\n") << "visual" << "ProductName"
                                 << QVariant("") << QVariant(QStringLiteral("Übungsraum 日本"));
    // A key that is present with an empty value gives the empty string, not the default. A key
    // found only in another group counts as missing.
    QTest::newRow("empty value") << QByteArray("[storage]\npath=\n") << "storage" << "path" << QVariant("storage") << QVariant("");
    QTest::newRow("group matters") << QByteArray("[other]\npath=x\n") << "storage" << "path" << QVariant("storage") << QVariant("storage");
    // An unreadable file is expected to give the default rather than an error.
    QTest::newRow("malformed file gives defaults") << QByteArray("\x01\x02[[[=\n==\n") << "wrapper" << "interceptor"
                                                   << QVariant("RequestInterceptor") << QVariant("RequestInterceptor");
}

void TestPathsSettings::configurationValues()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, group);
    QFETCH(QString, key);
    QFETCH(QVariant, defValue);
    QFETCH(QVariant, expected);
    useConfig(config);
    // A fresh SettingsManager is built for each row after useConfig, so it reads only that row's
    // file.
    SettingsManager settings;
    QCOMPARE(settings.get(group, key, defValue), expected);
}

void TestPathsSettings::getGroupFlattensNestedGroupsAsText()
{
    // The C++ literal sub\\inner writes sub\inner, a key one level below visual. getGroup is
    // expected to list it as sub/inner, with every value as text.
    useConfig("[visual]\nStageX=800\nsub\\inner=5\n[storage]\npath=x\n");
    SettingsManager settings;
    const QVariantMap group = settings.getGroup(QStringLiteral("visual"));
    // QVariantMap keys come back sorted, and "StageX" sorts before "sub/inner" because upper case
    // comes first.
    QCOMPARE(group.keys(), (QStringList { QStringLiteral("StageX"), QStringLiteral("sub/inner") }));
    QCOMPARE(group.value(QStringLiteral("StageX")).type(), QVariant::String);
    QCOMPARE(group.value(QStringLiteral("sub/inner")), QVariant(QStringLiteral("5")));
    // fillGroup is expected to replace the map's contents, so the stale entry is gone afterwards
    // and exactly getGroup's result is left.
    QVariantMap target { { QStringLiteral("stale"), 1 } };
    settings.fillGroup(QStringLiteral("visual"), target);
    QCOMPARE(target, group);
    // A group absent from the file gives an empty map.
    QVERIFY(settings.getGroup(QStringLiteral("absent")).isEmpty());
}

void TestPathsSettings::archivePath_data()
{
    QTest::addColumn<QByteArray>("config");
    QTest::addColumn<QString>("expected");
    const QString appDir = QCoreApplication::applicationDirPath();
    // With no file, the default is the bundle's data.bin. A relative archivePath under [wrapper]
    // is taken from the executable's folder, and an absolute one is returned as it is.
    QTest::newRow("default: the bundle's data.bin") << QByteArray() << appDir + "/../Resources/data.bin";
    QTest::newRow("bare name: in the program's folder") << QByteArray("[wrapper]\narchivePath=content.zip\n")
                                                        << appDir + "/content.zip";
    QTest::newRow("absolute: unchanged") << QByteArray("[wrapper]\narchivePath=/srv/pkg/data.kpk\n") << "/srv/pkg/data.kpk";
}

void TestPathsSettings::archivePath()
{
    QFETCH(QByteArray, config);
    QFETCH(QString, expected);
    useConfig(config);
    SettingsManager settings;
    // cleanPath on both sides resolves the ".." and any doubled slashes, so either side may be
    // built in either form.
    QCOMPARE(QDir::cleanPath(settings.wrapperArchivePath()), QDir::cleanPath(expected));
}

QTEST_GUILESS_MAIN(TestPathsSettings)
#include "tst_pathssettings.moc"
