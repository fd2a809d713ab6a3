// The QML front end (app/qml) with the bridge and a web engine: the close
// handshake, application state and events handed to the bridge, and the
// camera view that opens over the page on request.

#include "app/QmlTypes.h"
#include "bridge/DesktopBridge.h"
#include "bridge/JSInterface.h"
#include "core/CameraManager.h"
#include "core/PathsManager.h"
#include "core/SettingsManager.h"
#include "core/Singleton.h"
#include "core/StateManager.h"
#include "tests/support/WebEngineTestEnvironment.h"
#include "tests/support/ZipFixture.h"

#include <QApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QQuickItem>
#include <QQuickWindow>
#include <QSignalSpy>
#include <QTemporaryDir>
#include <QtTest>


namespace {

// Stands in for the application object: the two signals the front end uses.
class FakeShell : public QObject
{
    Q_OBJECT
signals:
    // The bridge answers this with an "applicationStateChanged" call whose state_code is the live
    // QGuiApplication::applicationState(), not the emitted argument.
    void applicationStateChanged(Qt::ApplicationState state);
    // Each emission reaches JSInterface::applicationEvent on the bridge's service object and
    // produces no invokeJSCall.
    void applicationEvent(QMLEvent event);
};

} // namespace

// Test slots run in declaration order and share one engine, window and bridge, so state left by
// one slot (window visibility, loaded page) is seen by the next; renderProcessEndQuits ends the
// page and must stay last.
class TestFrontEnd : public QObject
{
    Q_OBJECT

private:
    // Holds the config file, the archive and the storage folder for the whole run; QTemporaryDir
    // removes it when the test object is destroyed.
    QTemporaryDir sandbox;
    // Exposed to QML as "shellApp"; the tests emit its signals directly in place of the
    // application.
    FakeShell shell;
    // Owned here and deleted in cleanupTestCase; window and bridge are found inside its object
    // tree and are not deleted separately.
    QQmlApplicationEngine* engine = nullptr;
    QQuickWindow* window = nullptr;
    DesktopBridge* bridge = nullptr;

    // Returns the first object whose class name starts with QQuickWebEngineView, or null; a prefix
    // match also accepts the class that QML generates for a declared web view, whose name extends
    // the base name.
    QObject* webView() const
    {
        for (QObject* object : window->findChildren<QObject*>())
            if (QByteArray(object->metaObject()->className()).startsWith("QQuickWebEngineView"))
                return object;
        return nullptr;
    }

private slots:
    // Everything the front end reads (config, archive, paths) is in place before Main.qml is
    // loaded.
    void initTestCase()
    {
        QVERIFY(sandbox.isValid());
        const QString config = sandbox.filePath("kelshell.config");
        QFile configFile(config);
        QVERIFY(configFile.open(QIODevice::WriteOnly));
        // The config points at an unencrypted archive, data.bin, in the sandbox, which is written
        // next.
        configFile.write("[wrapper]\nencrypted=false\narchivePath=" + QFile::encodeName(sandbox.filePath("data.bin"))
                         + "\n[visual]\nProductName=Front end\n");
        configFile.close();
        // index.html's title "lesson" is what pageLoadsFromTheArchive waits for; full.html is
        // loaded by the full-screen test.
        QVERIFY(writeZipFixture(
            sandbox.filePath("data.bin"),
            {{"wrapper/wrapper/index.html", "<html><head><title>lesson</title></head></html>"},
             // A click anywhere asks for full screen.
             {"wrapper/wrapper/full.html", "<html><head><title>full</title></head>"
                                           "<body style='margin:0;width:100vw;height:100vh'"
                                           " onclick='document.documentElement.requestFullscreen()'></body></html>"}}));
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set("configPath", config);
        paths->set("localStoragePath", sandbox.filePath("storage"));
        paths->set("contentsPath", sandbox.filePath("contents"));
        QDir().mkpath(sandbox.filePath("storage"));

        registerQmlTypes();

        engine = new QQmlApplicationEngine;
        QQmlContext* context = engine->rootContext();
        // These context property names are the ones Main.qml binds to.
        context->setContextProperty("shellApp", &shell);
        context->setContextProperty("pathsManager", paths);
        context->setContextProperty("stateManager", Singleton<StateManager>::instance());
        context->setContextProperty("cameraManager", Singleton<CameraManager>::instance());
        context->setContextProperty("settingsManager", Singleton<SettingsManager>::instance());
        engine->load(QUrl("qrc:/Main.qml"));
        // Exactly one root object, the window, is expected.
        QCOMPARE(engine->rootObjects().size(), 1);
        window = qobject_cast<QQuickWindow*>(engine->rootObjects().first());
        QVERIFY(window);
        // The bridge may be created after load returns, so its appearance is polled.
        QTRY_VERIFY(window->findChild<DesktopBridge*>());
        bridge = window->findChild<DesktopBridge*>();
        // Later close requests and mouse clicks need a window that is actually shown.
        QVERIFY(QTest::qWaitForWindowExposed(window));
    }

    void cleanupTestCase()
    {
        // Deleting the engine also deletes the root window and everything in it, including the
        // bridge.
        delete engine;
    }

    void pageLoadsFromTheArchive()
    {
        QObject* webview = nullptr;
        for (QObject* object : window->findChildren<QObject*>())
            if (QByteArray(object->metaObject()->className()).startsWith("QQuickWebEngineView"))
                webview = object;
        QVERIFY(webview);
        // Up to 60000 ms is allowed for the first page; a "kelzip" scheme shows the page came
        // through the archive handler.
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("title").toString(), QStringLiteral("lesson"), 60000);
        QCOMPARE(webview->property("url").toUrl().scheme(), QStringLiteral("kelzip"));
    }

    void closingIsRefusedAndReported()
    {
        // Two close requests in a row: both must be refused and each must report once, so a
        // refusal does not change how the next request is handled.
        QSignalSpy answers(bridge, &DesktopBridge::invokeJSCall);
        window->close();
        window->close();
        // Gives queued handling of the close requests time to run before the checks.
        QTest::qWait(50);
        QVERIFY(window->isVisible());
        QCOMPARE(answers.count(), 2);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("onApplicationClose"));
        QCOMPARE(answers.at(0).at(1).toMap(), QVariantMap());
    }

    void applicationStateAndEventsReachTheBridge()
    {
        QSignalSpy answers(bridge, &DesktopBridge::invokeJSCall);
        // Events are spied on the service object, not the bridge itself.
        QSignalSpy events(bridge->service(), &JSInterface::applicationEvent);
        emit shell.applicationStateChanged(Qt::ApplicationActive);
        emit shell.applicationEvent(QMLEvent());
        // Only the state change answers the page; the event adds no call.
        QCOMPARE(answers.count(), 1);
        QCOMPARE(answers.at(0).at(0).toString(), QStringLiteral("applicationStateChanged"));
        QCOMPARE(answers.at(0).at(1).toMap().value("state_code").toInt(),
                 int(QGuiApplication::applicationState()));
        QCOMPARE(events.count(), 1);
    }

    void cameraViewOpensOverThePage()
    {
        CameraManager* camera = Singleton<CameraManager>::instance();
        QSignalSpy done(camera, &CameraManager::initializationDone);
        QSignalSpy closed(camera, &CameraManager::cameraClose);
        // initializationDone must have fired by the time emit returns, so the handling runs
        // synchronously.
        emit camera->startInitialization();
        QCOMPARE(done.count(), 1);

        QQuickItem* view = nullptr;
        // The camera view is the item that has an isCameraActive property; the last match is kept.
        for (QQuickItem* item : window->findChildren<QQuickItem*>())
            if (item->property("isCameraActive").isValid())
                view = item;
        QVERIFY(view);
        // No camera is active here: the page shows, the camera view does not.
        QCOMPARE(view->property("isCameraActive").toBool(), false);
        QCOMPARE(view->isVisible(), false);
        // The view is sized to the window's content even while hidden.
        QCOMPARE(view->width(), window->contentItem()->width());

        // The caption follows the camera manager's text.
        camera->text(QStringLiteral("Scan the card"));
        QObject* caption = nullptr;
        for (QQuickItem* item : view->findChildren<QQuickItem*>())
            if (item->property("text").toString() == QLatin1String("Scan the card"))
                caption = item;
        QVERIFY(caption);

        // The tool bar: at least 50 pixels high; its button reports closing.
        QQuickItem* toolBar = nullptr;
        for (QQuickItem* item : view->findChildren<QQuickItem*>())
            if (QByteArray(item->metaObject()->className()).startsWith("ToolBar"))
                toolBar = item;
        QVERIFY(toolBar);
        // The expected height is the larger of 50 and 7% of the view's height: a view 600 high
        // gives 42, so 50; a view 1000 high gives 70.
        QCOMPARE(toolBar->height(), qMax(50.0, view->height() * 0.07));
        QObject* backButton = nullptr;
        for (QQuickItem* item : toolBar->findChildren<QQuickItem*>())
            if (QByteArray(item->metaObject()->className()).startsWith("ToolButton"))
                backButton = item;
        QVERIFY(backButton);
        // Emitting clicked through the meta-object reaches the handler even though the view is
        // hidden, where a mouse click would not.
        QVERIFY(QMetaObject::invokeMethod(backButton, "clicked"));
        QCOMPARE(closed.count(), 1);
    }

    void fullScreenRequestsOfThePage_data()
    {
        QTest::addColumn<bool>("startFullScreen");
        QTest::newRow("from a normal window") << false;
        QTest::newRow("from a full-screen window") << true;
    }

    // The window follows the page into full screen; leaving it returns to a
    // normal window only when the window was not in full screen before.
    void fullScreenRequestsOfThePage()
    {
        QFETCH(bool, startFullScreen);
        QObject* webview = webView();
        QVERIFY(webview);
        if (startFullScreen)
            window->showFullScreen();
        else
            window->showNormal();
        // Only "full screen or not" is compared, so any other visibility counts as a normal
        // window.
        QTRY_COMPARE(window->visibility() == QWindow::FullScreen, startFullScreen);
        webview->setProperty("url", QUrl("kelzip:/wrapper/wrapper/full.html"));
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("title").toString(), QStringLiteral("full"), 60000);
        // Clicked until the page has taken the click.
        for (int i = 0; i < 300 && !webview->property("isFullScreen").toBool(); ++i) {
            QTest::mouseClick(window, Qt::LeftButton, {}, QPoint(100, 100));
            QTest::qWait(100);
        }
        QVERIFY(webview->property("isFullScreen").toBool());
        QCOMPARE(window->visibility(), QWindow::FullScreen);

        QVERIFY(QMetaObject::invokeMethod(webview, "runJavaScript", Q_ARG(QString, "document.exitFullscreen()")));
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("isFullScreen").toBool(), false, 30000);
        // Leaving full screen restores the starting state: a window that began full screen stays
        // full screen.
        QTRY_COMPARE(window->visibility() == QWindow::FullScreen, startFullScreen);
        // Leaves the next slot a normal window.
        window->showNormal();
    }

    // Last: it ends the page. A render process that dies is a failure: the
    // program ends with a non-zero code.
    void renderProcessEndQuits()
    {
        QSignalSpy exit(engine, &QQmlEngine::exit);
        QObject* webview = nullptr;
        for (QObject* object : window->findChildren<QObject*>())
            if (QByteArray(object->metaObject()->className()).startsWith("QQuickWebEngineView"))
                webview = object;
        QVERIFY(webview);
        // Asks the engine to end the page's render process.
        webview->setProperty("url", QUrl("chrome://kill"));
        QTRY_COMPARE_WITH_TIMEOUT(exit.count(), 1, 60000);
        QVERIFY(exit.at(0).at(0).toInt() != 0);
    }
};

int main(int argc, char** argv)
{
    // Created before QApplication and kept alive for the whole run.
    WebEngineTestEnvironment environment;
    QApplication app(argc, argv);
    TestFrontEnd test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_frontend.moc"
