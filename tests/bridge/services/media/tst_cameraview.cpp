// The "Camera" plugin with the front end's own camera view: the page's
// initialisation is answered once the view has handed over its camera; the
// caption, the decoder's barcodes and the back button travel between the
// view and the page. This machine has no camera device, so starting fails.

#include "app/QmlTypes.h"
#include "bridge/JSInterface.h"
#include "core/CameraManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"

#include <QGuiApplication>
#include <QQmlComponent>
#include <QQmlContext>
#include <QQmlEngine>
#include <QQuickItem>
#include <QZXingFilter.h>
#include <QtTest>

#include <memory>

class TestCameraView : public QObject
{
    Q_OBJECT

private:
    QQmlEngine engine;
    std::unique_ptr<QObject> host;

    // Takes the first descendant item that has an isCameraActive property as the view; returns
    // null if none has it.
    QQuickItem* cameraView() const
    {
        for (QQuickItem* item : host->findChildren<QQuickItem*>())
            if (item->property("isCameraActive").isValid())
                return item;
        return nullptr;
    }

private slots:
    void initTestCase()
    {
        registerDecoderTypes();
        engine.rootContext()->setContextProperty("cameraManager", Singleton<CameraManager>::instance());
        QQmlComponent component(&engine, QUrl("qrc:/CameraHost.qml"));
        // The host stays null when the component fails, and errorString then explains why.
        host.reset(component.create());
        QVERIFY2(host, qPrintable(component.errorString()));
    }

    void cleanupTestCase() { host.reset(); }

    void pluginBringsUpTheViewAndItsEventsReachThePage()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.initializePlugin("c1", "Camera", {});
        QCOMPARE(answers.names, QStringList{"initializePluginDone"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "c1"}}));
        QQuickItem* view = cameraView();
        QVERIFY(view);
        // Shows that the view handed a camera to CameraManager.
        QVERIFY(Singleton<CameraManager>::instance()->camera());

        answers.clear();
        service.initializePlugin("c2", "Camera", {});
        QCOMPARE(answers.maps, (QList<QVariantMap>{{{"uuid", "c2"}, {"code", 608}}}));

        // No camera device here.
        answers.clear();
        service.startCamera("s");
        service.stopCamera("t");
        QCOMPARE(answers.names, (QStringList{"startCameraFail", "stopCameraFail"}));

        answers.clear();
        service.setCameraText("x", "Scan the card");
        QCOMPARE(answers.names, QStringList{"setCameraTextDone"});
        bool shown = false;
        // Passes if any descendant item shows the caption as its text property.
        for (QQuickItem* item : view->findChildren<QQuickItem*>())
            shown = shown || item->property("text").toString() == QLatin1String("Scan the card");
        QVERIFY(shown);

        // The view's decoder finds a code.
        auto* filter = view->findChild<QZXingFilter*>();
        QVERIFY(filter);
        QObject* decoder = filter->property("decoder").value<QObject*>();
        QVERIFY(decoder);
        answers.clear();
        // Calls tagFound directly on the decoder in place of a decoded frame, so the path from the
        // decoder to the page runs without a camera.
        QVERIFY(QMetaObject::invokeMethod(decoder, "tagFound", Q_ARG(QString, "4006381333931")));
        QCOMPARE(answers.names, QStringList{"barcodeScanned"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"tag", "4006381333931"}}));

        // The back button.
        QObject* backButton = nullptr;
        // The last item whose class name starts with "ToolButton" is taken as the back button.
        for (QQuickItem* item : view->findChildren<QQuickItem*>())
            if (QByteArray(item->metaObject()->className()).startsWith("ToolButton"))
                backButton = item;
        QVERIFY(backButton);
        answers.clear();
        // Fires the clicked signal directly; no mouse event is sent.
        QVERIFY(QMetaObject::invokeMethod(backButton, "clicked"));
        QCOMPARE(answers.names, QStringList{"cameraClose"});
        QCOMPARE(answers.maps.first(), QVariantMap());
    }
};

QTEST_MAIN(TestCameraView)
#include "tst_cameraview.moc"
