// Forward interception in a real web view: with the configured forward mode
// the bridge serves the start page from the folder beside the archive, a
// marked media file reaches the page without its mark, and a media request
// that cannot be served fails on its own while the page goes on.

#include "bridge/DesktopBridge.h"
#include "core/PathsManager.h"
#include "core/Singleton.h"
#include "tests/support/TestFiles.h"
#include "tests/support/WebEngineTestEnvironment.h"
#include "tests/support/ZipFixture.h"

#include <QApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QQuickView>
#include <QTemporaryDir>
#include <QtTest>
#include <QtWebEngine/QQuickWebEngineProfile>


namespace {

// The page fetches the marked file and then the missing one, in that order, and writes the query
// string and both results into the title, which is the only thing the test reads back; a failed
// request yields the word "failed" instead of a body.
const QByteArray page = R"(<!DOCTYPE html><html><head><title>loading</title></head><body><script>
function get(url, done) {
  var request = new XMLHttpRequest();
  request.open("GET", url);
  request.onload = function () { done(request.responseText); };
  request.onerror = function () { done("failed"); };
  request.send();
}
get("media/marked.mp3", function (marked) {
  get("media/missing.mp3", function (missing) {
    document.title = location.search + "|" + marked + "|" + missing;
  });
});
</script></body></html>)";

// The DesktopBridge is declared before the WebEngineView, whose start URL comes from the firstPage
// context property set by the test.
const char* const view = R"(
import QtQuick 2.5
import QtWebEngine 1.2
import DesktopBridge 1.0
Item {
    DesktopBridge {}
    WebEngineView { objectName: "webview"; anchors.fill: parent; url: firstPage }
}
)";

} // namespace

class TestForwardInterception : public QObject
{
    Q_OBJECT
private slots:
    void servesThePackageFromTheFolderBesideTheArchive()
    {
        QTemporaryDir sandbox;
        QVERIFY(sandbox.isValid());
        const QString resources = sandbox.filePath("Resources");
        // The archive holds only an unrelated entry, so the page and the media can only come from
        // the wrapper folder beside it.
        const QString archive = resources + "/data.bin";
        QDir().mkpath(resources);
        QVERIFY(writeZipFixture(archive, {{"unused.txt", "x"}}));
        // No missing.mp3 is written, so the page's second request has nothing to be served from.
        QVERIFY(writeFile(resources + "/wrapper/wrapper/index.html", page));
        // The bytes written ahead of the audio text form the mark; the page must see only
        // "unmarked audio".
        QVERIFY(writeFile(resources + "/wrapper/wrapper/media/marked.mp3",
                  QByteArray::fromHex("076AFF2845052E3A") + "unmarked audio"));
        const QString config = sandbox.filePath("kelshell.config");
        // The config turns off encryption and selects the forward interceptor for the archive
        // written above.
        QVERIFY(writeFile(config, "[wrapper]\nencrypted=false\ninterceptor=ForwardRequestInterceptor\narchivePath="
                              + QFile::encodeName(archive) + "\n"));

        // The paths are set on the shared singleton before the QML component is created, so the
        // bridge finds them when it is instantiated.
        PathsManager* paths = Singleton<PathsManager>::instance();
        paths->set("configPath", config);
        paths->set("wrapperArchivePath", archive);
        paths->set("localStoragePath", sandbox.filePath("storage"));
        paths->set("contentsPath", sandbox.filePath("contents"));
        QDir().mkpath(sandbox.filePath("storage"));

        QQuickView window;
        // The start page as the program asks for it: not on disk at that path.
        window.rootContext()->setContextProperty(
            "firstPage", QUrl("file:///wrapper/wrapper/index.html?backend=desktop&platform=mac"));
        QQmlComponent component(window.engine());
        component.setData(view, QUrl());
        QScopedPointer<QObject> root(component.create(window.rootContext()));
        QVERIFY2(root, qPrintable(component.errorString()));
        window.setContent(QUrl(), &component, root.data());
        // Forward mode must not have installed a handler for the kelzip scheme on the default
        // profile.
        QVERIFY(!QQuickWebEngineProfile::defaultProfile()->urlSchemeHandler("kelzip"));
        window.resize(400, 300);
        window.show();

        QObject* webview = root->findChild<QObject*>("webview");
        QVERIFY(webview);
        // Declares the warning for the unserved file as expected output of this test.
        QTest::ignoreMessage(QtWarningMsg, QRegularExpression("missing\\.mp3 not served, code: -101"));
        // The query string must survive, the mark must be gone, and the missing file must fail;
        // loading may take up to a minute.
        QTRY_COMPARE_WITH_TIMEOUT(webview->property("title").toString(),
                                  QStringLiteral("?backend=desktop&platform=mac|unmarked audio|failed"), 60000);
        root.take(); // the window owns it now
    }
};

int main(int argc, char** argv)
{
    // Created before QApplication so its setup precedes the application object.
    WebEngineTestEnvironment environment;
    QApplication app(argc, argv);
    // Registration must happen before the test runs, or the QML import of DesktopBridge 1.0 fails.
    qmlRegisterType<DesktopBridge>("DesktopBridge", 1, 0, "DesktopBridge");
    TestForwardInterception test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_forwardinterception.moc"
