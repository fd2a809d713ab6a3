// The page protocol as the web channel sees it: the bridge's page methods
// with their exact signatures, the service methods they forward to, and the
// vocabulary enumerations.

#include "bridge/DesktopBridge.h"
#include "bridge/JSInterface.h"
#include "bridge/protocol/Constants.h"

#include <QMetaMethod>
#include <QtTest>

namespace {

// One row per page method: the exact signature the bridge must publish, its declared parameter
// names, and the JSInterface method it forwards to. An empty forwardTo marks a method the bridge
// handles itself, and the forwarding test skips those rows.
struct PageMethod {
    const char* signature;  // as the bridge declares it
    const char* parameters; // declared names, comma separated
    const char* forwardTo;  // the JSInterface method, or "" when the bridge answers itself
};

// The page's whole command set, in declaration order.
const PageMethod pageMethods[] = {
    {"initialize(QString)", "uuid", "initialize(QString)"},
    {"finalize(QString)", "uuid", "finalize(QString)"},
    {"downloadFile(QString,QString,QString,QString)", "uuid,url,relFilePath,fileName", "downloadFile(QString,QString,QString,QString)"},
    {"archiveUnzip(QString,QString,QString)", "uuid,relFilePath,targetPath", "archiveUnzip(QString,QString,QString)"},
    {"checkNetworkStatus(QString,QString)", "uuid,host", "checkNetworkStatus(QString)"},
    {"fsItemsInfo(QString,QVariantMap)", "uuid,paths", "fsItemsInfo(QString,QVariantMap)"},
    {"fsItemsDelete(QString,QVariantMap)", "uuid,paths", "fsItemsDelete(QString,QVariantMap)"},
    {"fsItemsCopy(QString,QVariantMap)", "uuid,paths", "fsItemsCopy(QString,QVariantMap)"},
    {"fsItemsList(QString,QVariantMap)", "uuid,paths", "fsItemsList(QString,QVariantMap)"},
    {"fsContentsRootPath(QString)", "uuid", "fsContentsRootPath(QString)"},
    {"abortDownloadFile(QString)", "uuid", "abortDownloadFile(QString)"},
    {"abortArchiveUnzip(QString)", "uuid", "abortArchiveUnzip(QString)"},
    {"openUrlPlatformDef(QString,QString)", "uuid,url", ""},
    {"exitApplication(QString,int)", "uuid,exitCode", ""},
    {"setApplicationState(QString,QString)", "uuid,state", ""},
    {"getApplicationState(QString)", "uuid", "getApplicationState(QString)"},
    {"stateChanged(Qt::ApplicationState)", "state", ""},
    {"dbSql(QString,QString,QVariantList)", "uuid,query,data", "dbSql(QString,QString,QVariantList)"},
    {"dbSqlBatch(QString,QString,QVariantList)", "uuid,query,data", "dbSqlBatch(QString,QString,QVariantList)"},
    {"dbTransaction(QString)", "uuid", "dbTransaction(QString)"},
    {"dbCommit(QString)", "uuid", "dbCommit(QString)"},
    {"dbRollback(QString)", "uuid", "dbRollback(QString)"},
    {"playMedia(QString,QString)", "uuid,url", "playMedia(QString,QString)"},
    {"setMediaStatus(QString,QVariantMap)", "uuid,status", "setMediaStatus(QString,QVariantMap)"},
    {"mediaStatus(QString)", "uuid", "mediaStatus(QString)"},
    {"recordAudio(QString,QString)", "uuid,url", "recordAudio(QString,QString)"},
    {"audioRecordSettings(QString)", "uuid", "audioRecordSettings(QString)"},
    {"setAudioRecordSettings(QString,QVariantMap)", "uuid,settings", "setAudioRecordSettings(QString,QVariantMap)"},
    {"audioRecordStatus(QString)", "uuid", "audioRecordStatus(QString)"},
    {"setAudioRecordStatus(QString,QVariantMap)", "uuid,status", "setAudioRecordStatus(QString,QVariantMap)"},
    {"onWindowClose()", "", ""},
    {"getOpenFileName(QString,QString,QString,QString)", "uuid,title,dir,filter", "getOpenFileName(QString,QString,QString,QString)"},
    {"getSaveFileName(QString,QString,QString,QString)", "uuid,title,dir,filter", "getSaveFileName(QString,QString,QString,QString)"},
    {"zipAddFiles(QString,QString,QString,QVariantMap)", "uuid,archivePath,mode,files", "zipAddFiles(QString,QString,QString,QVariantMap)"},
    {"zipReadFiles(QString,QString,QVariantMap)", "uuid,archivePath,filesPaths", "zipReadFiles(QString,QString,QVariantMap)"},
    {"zipCompressDirectory(QString,QString,QString)", "uuid,archivePath,dirPath", "zipCompressDirectory(QString,QString,QString)"},
    {"zipListContents(QString,QString)", "uuid,archivePath", "zipListContents(QString,QString)"},
    {"zipExtractFiles(QString,QString,QVariantMap)", "uuid,archivePath,paths", "zipExtractFiles(QString,QString,QVariantMap)"},
    {"startCamera(QString)", "uuid", "startCamera(QString)"},
    {"stopCamera(QString)", "uuid", "stopCamera(QString)"},
    {"setCameraText(QString,QString)", "uuid,text", "setCameraText(QString,QString)"},
    {"getUSBDevices(QString)", "uuid", "getUSBDevices(QString)"},
    {"getMountedDevices(QString)", "uuid", "getMountedDevices(QString)"},
    {"applicationInfo(QString)", "uuid", "applicationInfo(QString)"},
    {"initializePlugin(QString,QString,QVariantMap)", "uuid,pluginName,params", "initializePlugin(QString,QString,QVariantMap)"},
    {"saveDBItem(QString,QString,QString)", "uuid,key,value", "saveDBItem(QString,QString,QString)"},
    {"saveDBItems(QString,QVariantMap)", "uuid,items", "saveDBItems(QString,QVariantMap)"},
    {"loadDBItem(QString,QString)", "uuid,key", "loadDBItem(QString,QString)"},
    {"loadDBItems(QString,QStringList)", "uuid,keys", "loadDBItems(QString,QStringList)"},
    {"removeDBItems(QString,QStringList)", "uuid,keys", "removeDBItems(QString,QStringList)"},
    {"getDBKeys(QString,QString)", "uuid,pattern", "getDBKeys(QString,QString)"},
};

// What the web channel publishes: public invokable methods and slots of the
// class itself (not QObject's).
QStringList publishedMethods(const QMetaObject& meta)
{
    // Signatures are collected in metaobject order, so the list compares equal to pageMethods only
    // when both names and declaration order match.
    QStringList names;
    // methodOffset() is the index of this class's first own method, so methods declared by any
    // base class, QObject's included, are left out.
    for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
        const QMetaMethod method = meta.method(i);
        // Signals and constructors fail the type check, and protected or private slots fail the
        // access check, so neither can count as published.
        if (method.access() == QMetaMethod::Public
            && (method.methodType() == QMetaMethod::Method || method.methodType() == QMetaMethod::Slot))
            names << QString::fromLatin1(method.methodSignature());
    }
    return names;
}

// Maps a row name of the vocabulary test to the Qt enumeration that Constants declares for it.
QMetaEnum vocabularyEnum(const QString& name)
{
    const QMap<QString, QMetaEnum> enums{
        {"JSInvoke", QMetaEnum::fromType<Constants::JSInvoke::_JSInvoke>()},
        {"Other", QMetaEnum::fromType<Constants::Other::_Other>()},
        {"Network", QMetaEnum::fromType<Constants::Network::_Network>()},
        {"Methods", QMetaEnum::fromType<Constants::Methods::_Methods>()},
        {"PathManager", QMetaEnum::fromType<Constants::PathManager::_PathManager>()},
        {"Plugins", QMetaEnum::fromType<Constants::Plugins::_Plugins>()},
    };
    // A name missing from the map yields a default-constructed QMetaEnum, whose keyCount() is 0,
    // so vocabulary() then fails its count comparison instead of crashing.
    return enums.value(name);
}

} // namespace

class TestBridgeProtocol : public QObject
{
    Q_OBJECT

private slots:
    // Any added, removed, renamed or reordered published method makes the list comparison fail,
    // and so does a change to the table without a matching change to the bridge.
    void bridgeOffersExactlyThePageMethods()
    {
        QStringList expected;
        for (const PageMethod& m : pageMethods)
            expected << QString::fromLatin1(m.signature);
        // Guards the table itself: a row added or deleted by mistake breaks this count before the
        // bridge is consulted.
        QCOMPARE(expected.size(), 51);
        QCOMPARE(publishedMethods(DesktopBridge::staticMetaObject), expected);
    }

    // Names and return types matter to the page: arguments are passed by position under these
    // names, and every method must be void because answers come back through signals.
    void parameterNamesAndReturnTypes()
    {
        const QMetaObject& meta = DesktopBridge::staticMetaObject;
        for (const PageMethod& m : pageMethods) {
            // An unknown signature gives index -1, and method(-1) returns an invalid QMetaMethod,
            // which the next check reports with the signature as its message.
            const QMetaMethod method = meta.method(meta.indexOfMethod(m.signature));
            QVERIFY2(method.isValid(), m.signature);
            QCOMPARE(method.returnType(), int(QMetaType::Void));
            // For onWindowClose() the names join to an empty QByteArray, which equals the table's
            // "" entry.
            QCOMPARE(method.parameterNames().join(','), QByteArray(m.parameters));
        }
    }

    // Only checks that each target exists on JSInterface and is public, not that the argument
    // lists match: checkNetworkStatus takes two strings on the bridge but one on the service.
    void forwardedMethodsExistOnTheServiceObject()
    {
        const QMetaObject& service = JSInterface::staticMetaObject;
        int forwarded = 0;
        for (const PageMethod& m : pageMethods) {
            // Skips the five rows with an empty forwardTo: openUrlPlatformDef, exitApplication,
            // setApplicationState, stateChanged and onWindowClose.
            if (!*m.forwardTo)
                continue;
            // The table has 51 rows and 5 of them are skipped, so 46 are counted here;
            // stateChanged's forward adds one more, giving the 47 below.
            ++forwarded;
            const int index = service.indexOfMethod(m.forwardTo);
            QVERIFY2(index >= 0, m.forwardTo);
            QCOMPARE(service.method(index).access(), QMetaMethod::Public);
        }
        // stateChanged forwards to a plain member, applicationStateChanged(int).
        QCOMPARE(forwarded + 1, 47);
        // Confirms that applicationStateChanged(int) is not in JSInterface's metaobject, so
        // stateChanged reaches it as an ordinary C++ call rather than through Qt's method table.
        QVERIFY(service.indexOfMethod("applicationStateChanged(int)") < 0);
    }

    // A prefix match with the opening parenthesis catches these two names under any parameter
    // list, while a longer name such as "ajaxFoo" does not match.
    void pageCannotReachOpenVideoOrAjax()
    {
        for (const QString& name : publishedMethods(DesktopBridge::staticMetaObject)) {
            QVERIFY(!name.startsWith("openVideo("));
            QVERIFY(!name.startsWith("ajax("));
        }
    }

    // The two classes spell invokeJSCall differently: the bridge's signal takes QVariantMap by
    // value, while JSInterface's takes "QVariantMap&". Each lookup must use its own class's exact
    // spelling.
    void answerSignals()
    {
        QVERIFY(DesktopBridge::staticMetaObject.indexOfSignal("invokeJSCall(QString,QVariantMap)") >= 0);
        QVERIFY(DesktopBridge::staticMetaObject.indexOfSignal("applicationEvent(QMLEvent)") >= 0);
        QVERIFY(JSInterface::staticMetaObject.indexOfSignal("invokeJSCall(QString,QVariantMap&)") >= 0);
        QVERIFY(JSInterface::staticMetaObject.indexOfSignal("applicationEvent(QMLEvent)") >= 0);
        QVERIFY(JSInterface::staticMetaObject.indexOfSignal("setWebViewVisibility(bool)") >= 0);
        QVERIFY(JSInterface::staticMetaObject.indexOfSignal("closeWrapper()") >= 0);
    }

    // Each row fixes an enumeration's key count and its first and last keys. Together with the
    // value loop in vocabulary(), this pins every word's number, since a key inserted in the
    // middle shifts the values after it.
    void vocabulary_data()
    {
        QTest::addColumn<QString>("name");
        QTest::addColumn<int>("count");
        QTest::addColumn<QString>("first");
        QTest::addColumn<QString>("last");
        QTest::newRow("JSInvoke") << QStringLiteral("JSInvoke") << 76
                                  << "initializeDone" << "getMountedDevicesDone";
        QTest::newRow("Other") << QStringLiteral("Other") << 102
                               << "Initialize" << "message";
        QTest::newRow("Network") << QStringLiteral("Network") << 4
                                 << "method" << "response";
        QTest::newRow("Methods") << QStringLiteral("Methods") << 2
                                 << "HEAD" << "GET";
        QTest::newRow("PathManager") << QStringLiteral("PathManager") << 13
                                     << "homePath" << "documentsPath";
        QTest::newRow("Plugins") << QStringLiteral("Plugins") << 10
                                 << "Storage" << "Archive";
    }

    // Requires the values to be exactly 0 to count-1 in declaration order. For Methods that means
    // HEAD = 0 and GET = 1, so the key at index i always carries value i.
    void vocabulary()
    {
        QFETCH(QString, name);
        // The unknown-name case is covered by the invalid QMetaEnum described at vocabularyEnum.
        const QMetaEnum enumeration = vocabularyEnum(name);
        QFETCH(int, count);
        QFETCH(QString, first);
        QFETCH(QString, last);
        QCOMPARE(enumeration.keyCount(), count);
        QCOMPARE(QString::fromLatin1(enumeration.key(0)), first);
        // key(count - 1) is the last key only when keyCount matched on the line above.
        QCOMPARE(QString::fromLatin1(enumeration.key(count - 1)), last);
        for (int i = 0; i < count; ++i)
            QCOMPARE(enumeration.value(i), i);
    }

    // Constants::name turns an enumerator value back into its key text, using a different
    // enumeration in each check.
    void wordsByValue()
    {
        QCOMPARE(Constants::name(Constants::JSInvoke::fsItemsListDone), QStringLiteral("fsItemsListDone"));
        QCOMPARE(Constants::name(Constants::Other::file_path), QStringLiteral("file_path"));
        QCOMPARE(Constants::name(Constants::PathManager::localStoragePath), QStringLiteral("localStoragePath"));
        // QMetaType::type looks types up by name and answers UnknownType for names it has not
        // seen, so these checks pass only after registerMetaTypes() has run.
        Constants::registerMetaTypes();
        QVERIFY(QMetaType::type("Constants::JSInvoke::_JSInvoke") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("Constants::Other::_Other") != QMetaType::UnknownType);
        QVERIFY(QMetaType::type("Constants::Network::_Network") != QMetaType::UnknownType);
    }
};

// The GUI-less main creates a QCoreApplication, which is all that metaobject inspection needs.
QTEST_GUILESS_MAIN(TestBridgeProtocol)
#include "tst_bridgeprotocol.moc"
