// Camera control through the service object: the "Camera" plugin's hand-over
// with the front end, start and stop answered from the camera's state
// changes and errors, the caption, and the view's barcode and close events.
// The camera is a fake behind the service's camera interface, apart from
// one real Qt camera, which this machine has no device for.

#include "FakeCamera.h"
#include "bridge/JSInterface.h"
#include "bridge/services/CameraSource.h"
#include "core/CameraManager.h"
#include "core/Singleton.h"
#include "tests/support/PageAnswers.h"

#include <QCamera>
#include <QPointer>
#include <QSignalSpy>
#include <QtTest>

class TestCameraControl : public QObject
{
    Q_OBJECT

private:
    QPointer<FakeCamera> camera;

    void useCamera(FakeCamera* fake)
    {
        camera = fake;
        CameraSource::setSource([this]() -> ICamera* { return camera.data(); });
    }

private slots:
    void cleanup()
    {
        delete camera;
        CameraSource::setSource({});
    }

    void noCameraFailsAtOnce()
    {
        useCamera(nullptr);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("a");
        service.stopCamera("b");
        QCOMPARE(answers.names, (QStringList{"startCameraFail", "stopCameraFail"}));
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"uuid", "a"}}));
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"uuid", "b"}}));
    }

    // The camera that a view hands to CameraManager is the one used; without
    // a camera device it is not available, so start and stop fail.
    void handedOverCameraWithoutDevice()
    {
        QObject item;
        auto* qcamera = new QCamera(&item);
        item.setProperty("mediaObject", QVariant::fromValue<QObject*>(qcamera));
        Singleton<CameraManager>::instance()->initialize(&item, nullptr);
        QVERIFY(qcamera->availability() != QMultimedia::Available);

        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("a");
        service.stopCamera("b");
        QCOMPARE(answers.names, (QStringList{"startCameraFail", "stopCameraFail"}));
        delete qcamera;
        QVERIFY(!CameraSource::current());
    }

    void unavailableCameraFails()
    {
        auto* fake = new FakeCamera;
        fake->m_availability = QMultimedia::Busy;
        fake->m_state = QCamera::ActiveState;
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("a");
        service.stopCamera("b");
        QCOMPARE(answers.names, (QStringList{"startCameraFail", "stopCameraFail"}));
        QCOMPARE(fake->startCalls + fake->stopCalls, 0);
    }

    void alreadyInTheAskedStateAnswersAtOnce()
    {
        auto* fake = new FakeCamera;
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        fake->m_state = QCamera::ActiveState;
        service.startCamera("a");
        fake->m_state = QCamera::LoadedState;
        service.stopCamera("b");
        QCOMPARE(answers.names, (QStringList{"startCameraDone", "stopCameraDone"}));
        QCOMPARE(fake->startCalls + fake->stopCalls, 0);
    }

    // A loaded camera passes through loaded on its way to active: only the
    // active state answers, during the call when the camera is that quick.
    void startAnswersWhenTheCameraIsActive()
    {
        auto* fake = new FakeCamera;
        fake->startSteps = {QCamera::LoadedState, QCamera::ActiveState};
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("s");
        QCOMPARE(answers.names, QStringList{"startCameraDone"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "s"}}));

        // The pair stays: a later error, and a later return to active, answer again.
        answers.clear();
        fake->fail();
        fake->moveTo(QCamera::LoadedState);
        fake->moveTo(QCamera::ActiveState);
        QCOMPARE(answers.names, (QStringList{"startCameraFail", "startCameraDone"}));
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"uuid", "s"}}));
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"uuid", "s"}}));
    }

    void secondStartReplacesTheFirstsAnswer()
    {
        auto* fake = new FakeCamera;
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("first");
        service.startCamera("second");
        QVERIFY(answers.names.isEmpty());
        fake->moveTo(QCamera::ActiveState);
        QCOMPARE(answers.names, QStringList{"startCameraDone"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "second"}}));
        QCOMPARE(fake->startCalls, 2);
    }

    void stopAnswersWhenTheCameraLeavesActive()
    {
        auto* fake = new FakeCamera;
        fake->m_state = QCamera::ActiveState;
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.stopCamera("s");
        QVERIFY(answers.names.isEmpty());
        fake->moveTo(QCamera::ActiveState);
        QVERIFY(answers.names.isEmpty());
        fake->moveTo(QCamera::LoadedState);
        fake->fail();
        QCOMPARE(answers.names, (QStringList{"stopCameraDone", "stopCameraFail"}));
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"uuid", "s"}}));
        QCOMPARE(answers.maps.at(1), (QVariantMap{{"uuid", "s"}}));
    }

    void startErrorFails()
    {
        auto* fake = new FakeCamera;
        useCamera(fake);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.startCamera("s");
        fake->fail();
        QCOMPARE(answers.names, QStringList{"startCameraFail"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "s"}}));
    }

    void captionGoesToTheCameraView()
    {
        CameraManager* manager = Singleton<CameraManager>::instance();
        manager->text("before");
        QSignalSpy changed(manager, &CameraManager::textChanged);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.setCameraText("t", "");
        QCOMPARE(manager->text(), QString());
        QCOMPARE(changed.count(), 1);
        QCOMPARE(answers.names, QStringList{"setCameraTextDone"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "t"}}));
    }

    // The plugin asks the front end for a view and answers when the view has
    // handed over; from then on barcodes and the close button reach the page.
    void pluginHandsOverAndRelaysTheViewsEvents()
    {
        useCamera(nullptr);
        CameraManager* manager = Singleton<CameraManager>::instance();
        // Stands in for the front end, which builds a view that hands over at once.
        QMetaObject::Connection frontEnd = connect(manager, &CameraManager::startInitialization, this, [&] {
            useCamera(new FakeCamera);
            emit manager->initializationDone();
        });

        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.initializePlugin("c1", "Camera", {});
        QCOMPARE(answers.names, QStringList{"initializePluginDone"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "c1"}}));

        answers.clear();
        service.initializePlugin("c2", "Camera", {});
        QCOMPARE(answers.names, QStringList{"initializePluginFail"});
        QCOMPARE(answers.maps.first(), (QVariantMap{{"uuid", "c2"}, {"code", 608}}));

        answers.clear();
        emit manager->barcodeScanned("0123456789");
        emit manager->cameraClose();
        QCOMPARE(answers.names, (QStringList{"barcodeScanned", "cameraClose"}));
        QCOMPARE(answers.maps.at(0), (QVariantMap{{"tag", "0123456789"}}));
        QCOMPARE(answers.maps.at(1), QVariantMap());

        // A later view answers nothing more for the first initialisation.
        answers.clear();
        emit manager->initializationDone();
        QVERIFY(answers.names.isEmpty());
        disconnect(frontEnd);
    }

    // A view that never hands over leaves the plugin unanswered; initialising
    // again then does not report each barcode twice.
    void repeatedInitialisationRelaysOnce()
    {
        useCamera(nullptr);
        CameraManager* manager = Singleton<CameraManager>::instance();
        QSignalSpy asked(manager, &CameraManager::startInitialization);
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.initializePlugin("c1", "Camera", {});
        service.initializePlugin("c2", "Camera", {});
        QCOMPARE(asked.count(), 2);
        QVERIFY(answers.names.isEmpty());

        emit manager->barcodeScanned("ABC-1");
        QCOMPARE(answers.names, QStringList{"barcodeScanned"});

        answers.clear();
        emit manager->initializationDone();
        QCOMPARE(answers.names, (QStringList{"initializePluginDone", "initializePluginDone"}));
    }

    // Before the plugin, the view's events do not reach the page.
    void noEventsBeforeThePlugin()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        emit Singleton<CameraManager>::instance()->barcodeScanned("X");
        emit Singleton<CameraManager>::instance()->cameraClose();
        QVERIFY(answers.names.isEmpty());
    }
};

QTEST_GUILESS_MAIN(TestCameraControl)
#include "tst_cameracontrol.moc"
