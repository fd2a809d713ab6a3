// The smallest QtQuick program that shows a page in a WebEngineView: the
// yardstick for the shell's start-up. It opens the URL given as its only
// argument in a window of the shell's default size, writes the page's first
// console message to stderr and quits.

#include <QGuiApplication>
#include <QQmlApplicationEngine>
#include <QQmlContext>
#include <QTextStream>
#include <QUrl>
#include <QtWebEngine>

namespace {

const char* const viewQml = R"(
import QtQuick 2.5
import QtQuick.Window 2.2
import QtWebEngine 1.2

Window {
    visible: true
    width: 1024
    height: 768

    WebEngineView {
        anchors.fill: parent
        url: startUrl
        onJavaScriptConsoleMessage: {
            console.warn("js: " + message)
            Qt.quit()
        }
    }
}
)";

} // namespace

int main(int argc, char* argv[])
{
    QtWebEngine::initialize();
    QGuiApplication app(argc, argv);
    const QStringList arguments = QCoreApplication::arguments();
    if (arguments.size() != 2) {
        QTextStream(stderr) << "usage: bench_startup_bareview URL\n";
        return 2;
    }
    QQmlApplicationEngine engine;
    engine.rootContext()->setContextProperty(QStringLiteral("startUrl"), QUrl(arguments.at(1)));
    engine.loadData(viewQml);
    if (engine.rootObjects().isEmpty())
        return 1;
    return app.exec();
}
