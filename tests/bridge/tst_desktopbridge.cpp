// The bridge object with a real web engine: what its constructor installs,
// the answers it gives itself and forwards, the archive it cannot open, the
// web profile the QML view really uses, and its clean removal.
//
// The configuration is read once per process, so every test function runs in
// a process of its own: without arguments the program runs itself once per
// function.

#include "bridge/DesktopBridge.h"
#include "bridge/JSInterface.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebEngineTestEnvironment.h"
#include "tests/support/ZipFixture.h"

#include <QAction>
#include <QApplication>
#include <QDesktopServices>
#include <QDirIterator>
#include <QMenuBar>
#include <QProcess>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>
#include <QtWebEngine/QQuickWebEngineProfile>


namespace {

// Receives the URLs that QDesktopServices hands to a registered scheme.
class UrlReceiver : public QObject
{
    Q_OBJECT
public:
    QList<QUrl> urls;
public slots:
    void open(const QUrl& url) { urls << url; }
};

const QByteArray storingPage = R"(<!DOCTYPE html><html><body><script>
localStorage.setItem("learner", "kept");
var request = indexedDB.open("progress", 1);
request.onupgradeneeded = function () { request.result.createObjectStore("answers"); };
request.onsuccess = function () {
  var tx = request.result.transaction("answers", "readwrite");
  tx.objectStore("answers").put("yes", "q1");
  tx.oncomplete = function () { document.title = "stored"; };
};
request.onerror = function () { document.title = "failed"; };
</script></body></html>)";

} // namespace

class TestDesktopBridge : public QObject
{
    Q_OBJECT

private:
    QTemporaryDir sandbox;

    // Writes the configuration and the archive, and names the paths, before
    // anything reads the configuration.
    void prepare(const QString& wrapperSettings, bool withArchive = true)
    {
        QVERIFY(sandbox.isValid());
        const QString config = sandbox.filePath("kelshell.config");
        QVERIFY(writeFile(config, "[wrapper]\nencrypted=false\narchivePath=" + QFile::encodeName(sandbox.filePath("data.bin"))
                              + "\n" + wrapperSettings.toUtf8() + "\n"));
        if (withArchive)
            QVERIFY(writeZipFixture(sandbox.filePath("data.bin"),
                                    {{"wrapper/wrapper/index.html", "<html><head><title>served</title></head></html>"}}));
        // The folder the forward mode serves the page from: the bundled
        // archive's, with the start page.
        QVERIFY(writeFile(sandbox.filePath("wrapper/wrapper/index.html"), "<html></html>"));
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set("configPath", config);
        paths->set("wrapperArchivePath", sandbox.filePath("data.bin"));
        paths->set("localStoragePath", sandbox.filePath("storage"));
        paths->set("contentsPath", sandbox.filePath("contents"));
        QDir().mkpath(sandbox.filePath("storage"));
        QDir().mkpath(sandbox.filePath("contents"));
    }

    static const QWebEngineUrlSchemeHandler* kelzipHandler()
    {
        return QQuickWebEngineProfile::defaultProfile()->urlSchemeHandler("kelzip");
    }

private slots:
    void answersOfTheBridge()
    {
        prepare(QString());
        DesktopBridge bridge;
        QVERIFY(kelzipHandler());
        QSignalSpy answers(&bridge, &DesktopBridge::invokeJSCall);

        // Forwarded, answered through the service object, in order.
        bridge.fsContentsRootPath("u1");
        bridge.fsItemsList("u2", QVariantMap());
        bridge.initialize("u3");
        bridge.stateChanged(Qt::ApplicationActive);
        QCOMPARE(answers.count(), 4);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("fsContentsRootPathFinish"));
        QCOMPARE(answers.at(0).at(1).toMap().value("uuid").toString(), QStringLiteral("u1"));
        QCOMPARE(answers.at(1).at(0).toString(), QStringLiteral("fsItemsListDone"));
        QCOMPARE(answers.at(1).at(1).toMap(), (QVariantMap{{"uuid", "u2"}}));
        QCOMPARE(answers.at(2).at(0).toString(), QStringLiteral("initializeDone"));
        QCOMPARE(answers.at(3).at(0).toString(), QStringLiteral("applicationStateChanged"));
        QCOMPARE(answers.at(3).at(1).toMap(), (QVariantMap{{"state_code", 4}}));
        answers.clear();

        // Answered by the bridge itself.
        bridge.setApplicationState("s", "active");
        bridge.onWindowClose();
        QCOMPARE(answers.count(), 2);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("setApplicationStateFinish"));
        QCOMPARE(answers.at(0).at(1).toMap(), (QVariantMap{{"uuid", "s"}, {"result", false}}));
        QCOMPARE(answers.at(1).at(0).toString(), QStringLiteral("onApplicationClose"));
        QCOMPARE(answers.at(1).at(1).toMap(), QVariantMap());
        answers.clear();

        UrlReceiver receiver;
        QDesktopServices::setUrlHandler("kelshelltest", &receiver, "open");
        bridge.openUrlPlatformDef("o", "kelshelltest:lesson?page=2");
        QDesktopServices::unsetUrlHandler("kelshelltest");
        QCOMPARE(receiver.urls, QList<QUrl>{QUrl("kelshelltest:lesson?page=2")});
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("openUrlPlatformDefFinish"));
        QCOMPARE(answers.at(0).at(1).toMap(), (QVariantMap{{"uuid", "o"}, {"result", true}}));
        answers.clear();

        // The application menu's Exit only reports, like the close button.
        // The menu is built once the event loop runs.
        auto findExitAction = [] {
            QAction* found = nullptr;
            for (QWidget* widget : QApplication::allWidgets())
                if (auto* bar = qobject_cast<QMenuBar*>(widget))
                    for (QAction* menu : bar->actions())
                        if (menu->text() == "Parloria" && menu->menu())
                            for (QAction* action : menu->menu()->actions())
                                if (action->text() == "Exit")
                                    found = action;
            return found;
        };
        QTRY_VERIFY(findExitAction());
        QAction* exitAction = findExitAction();
        QCOMPARE(exitAction->menuRole(), QAction::QuitRole);
        exitAction->trigger();
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("onApplicationClose"));
        answers.clear();

        // Application events reach the service object.
        QSignalSpy events(bridge.service(), &JSInterface::applicationEvent);
        emit bridge.applicationEvent(QMLEvent());
        QCOMPARE(events.count(), 1);

        // exitApplication ends the event loop with its code and says nothing.
        QTimer::singleShot(0, &bridge, [&bridge] { bridge.exitApplication("e", 3); });
        QEventLoop loop;
        QCOMPARE(loop.exec(), 3);
        QCOMPARE(answers.count(), 0);
    }

    void removalLeavesNoHandlerBehind()
    {
        prepare(QString());
        auto* bridge = new DesktopBridge;
        QVERIFY(kelzipHandler());
        delete bridge;
        QVERIFY(!kelzipHandler());
    }

    void kelpakSettingUsesTheKelPakManager()
    {
        // The archive is a zip, so a KelPak manager cannot open it.
        prepare("archiveManager=kelpak");
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Archive error, code: -?\\d+, message: .*\\.$"));
        DesktopBridge bridge;
        QVERIFY(!kelzipHandler());
        QEventLoop loop;
        QCOMPARE(loop.exec(), 1);
    }

    void otherManagerWordsUseTheZipManager()
    {
        prepare("archiveManager=Kelpak");
        DesktopBridge bridge;
        QVERIFY(kelzipHandler());
    }

    void unopenableArchiveEndsTheProgramCleanly()
    {
        prepare(QString(), false);
        QTest::ignoreMessage(QtCriticalMsg, QRegularExpression("^Archive error, code: -?\\d+, message: .*\\.$"));
        DesktopBridge bridge;
        QVERIFY(!kelzipHandler());
        // The page methods still answer without an archive.
        QSignalSpy answers(&bridge, &DesktopBridge::invokeJSCall);
        bridge.fsItemsCopy("c", QVariantMap{{"k", QVariantMap{{"from", "/wrapper/wrapper/index.html"}, {"to", "x"}}}});
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("fsItemsCopyFinish"));
        QCOMPARE(answers.at(0).at(1).toMap().value("k").toMap().value("code").toInt(), 605);
        QEventLoop loop;
        QCOMPARE(loop.exec(), 1);
    }

    void forwardModeInstallsNoScheme()
    {
        prepare("interceptor=ForwardRequestInterceptor");
        DesktopBridge bridge;
        QVERIFY(!kelzipHandler());
    }

    // The package comes from the folder, so a missing archive is only
    // warned about, and what the archive would serve is not there.
    void forwardModeRunsWithoutArchive()
    {
        prepare("interceptor=ForwardRequestInterceptor", false);
        QTest::ignoreMessage(QtWarningMsg,
                             QRegularExpression("^Content archive not opened, code: -?\\d+, message: .*"
                                                + QRegularExpression::escape(sandbox.filePath("data.bin"))
                                                + ".*: missing: .+\\. The package is served from .+ without it\\.$"));
        DesktopBridge bridge;
        QVERIFY(!kelzipHandler());
        QSignalSpy answers(&bridge, &DesktopBridge::invokeJSCall);
        bridge.fsItemsCopy("c", QVariantMap{{"k", QVariantMap{{"from", "/wrapper/wrapper/index.html"}, {"to", "x"}}}});
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(1).toMap().value("k").toMap().value("code").toInt(), 605);
        // Nothing asked the event loop to end before this.
        QEventLoop loop;
        QMetaObject::invokeMethod(&loop, [&loop] { loop.exit(7); }, Qt::QueuedConnection);
        QCOMPARE(loop.exec(), 7);
    }

    void webDataLandsInTheStoragePath()
    {
        prepare(QString());
        QVERIFY(writeFile(sandbox.filePath("pages/store.html"), storingPage));
        QVERIFY(writeFile(sandbox.filePath("pages/after.html"), "<html><head><title>after</title></head></html>"));

        QQuickView view;
        view.rootContext()->setContextProperty("firstPage", QUrl::fromLocalFile(sandbox.filePath("pages/store.html")));
        view.setSource(QUrl("qrc:/BridgeView.qml"));
        QCOMPARE(view.status(), QQuickView::Ready);
        view.resize(400, 300);
        view.show();
        QObject* webview = view.rootObject()->findChild<QObject*>("webview");
        QVERIFY(webview);
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("title").toString(), QStringLiteral("stored"), 60000);

        // The web engine's storage is in the configured folder, and nowhere else.
        const QString storage = sandbox.filePath("storage");
        QTRY_VERIFY_WITH_TIMEOUT(QDir(storage + "/IndexedDB").exists(), 30000);
        const QString defaultLocation = QStandardPaths::writableLocation(QStandardPaths::AppLocalDataLocation);
        QVERIFY(!QDir(defaultLocation + "/QtWebEngine/Default/IndexedDB").exists());

        // Without the bridge, requests reach neither interceptor nor handler.
        QObject* loader = view.rootObject()->findChild<QObject*>("bridgeLoader");
        QVERIFY(loader);
        loader->setProperty("active", false); // deletes the bridge later
        QTRY_VERIFY(!kelzipHandler());
        webview->setProperty("url", QUrl::fromLocalFile(sandbox.filePath("pages/after.html")));
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("title").toString(), QStringLiteral("after"), 60000);
    }
};

int main(int argc, char** argv)
{
    // Every function in a process of its own (see above).
    if (argc == 1) {
        QCoreApplication app(argc, argv);
        const QMetaObject& meta = TestDesktopBridge::staticMetaObject;
        int failures = 0;
        for (int i = meta.methodOffset(); i < meta.methodCount(); ++i) {
            const QMetaMethod method = meta.method(i);
            if (method.methodType() != QMetaMethod::Slot || method.access() != QMetaMethod::Private)
                continue;
            QProcess child;
            child.setProcessChannelMode(QProcess::ForwardedChannels);
            child.start(QCoreApplication::applicationFilePath(), {QString::fromLatin1(method.name())});
            if (!child.waitForFinished(-1) || child.exitStatus() != QProcess::NormalExit || child.exitCode() != 0)
                ++failures;
        }
        return failures;
    }

    WebEngineTestEnvironment environment;
    QApplication app(argc, argv);
    qmlRegisterType<DesktopBridge>("DesktopBridge", 1, 0, "DesktopBridge");
    TestDesktopBridge test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_desktopbridge.moc"
