// The page methods for devices and application information, through the
// answers of the service object.

#include "JSInterface.h"
#include "PageAnswers.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QStorageInfo>
#include <QtTest>

class TestDeviceService : public QObject
{
    Q_OBJECT
private slots:
    void usbDevicesAnswerOnce()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.getUSBDevices("u1");
        QCOMPARE(answers.names.size(), 1);
        const QVariantMap answer = answers.maps.at(0);
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("u1"));
        if (answers.names.at(0) == QLatin1String("getUSBDevicesDone")) {
            QCOMPARE(answer.keys(), (QStringList{"devices", "uuid"}));
            QCOMPARE(answer.value("devices").userType(), int(QMetaType::QVariantList));
        } else {
            // Only a machine where libusb cannot start answers this way.
            QCOMPARE(answers.names.at(0), QStringLiteral("getUSBDevicesFail"));
            QCOMPARE(answer.keys(), (QStringList{"code", "uuid"}));
            QVERIFY(answer.value("code").toInt() < 0);
        }
    }

    void mountedDevicesListEveryVolume()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.getMountedDevices("m1");
        QCOMPARE(answers.names, QStringList{"getMountedDevicesDone"});
        const QVariantMap answer = answers.maps.at(0);
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("m1"));
        const QVariantList devices = answer.value("devices").toList();
        QCOMPARE(devices.size(), QStorageInfo::mountedVolumes().size());

        const QStringList keys{"bytesAvailable", "bytesFree", "bytesTotal", "device", "displayName",
                               "isReadOnly", "isReady", "isValid", "name", "rootPath"};
        QVariantMap root;
        for (const QVariant& entry : devices) {
            const QVariantMap volume = entry.toMap();
            QCOMPARE(volume.keys(), keys);
            if (volume.value("rootPath").toString() == QLatin1String("/"))
                root = volume;
        }
        QVERIFY(!root.isEmpty());
        const QStorageInfo expected = QStorageInfo::root();
        QCOMPARE(root.value("isValid").toBool(), expected.isValid());
        QCOMPARE(root.value("isReadOnly").toBool(), expected.isReadOnly());
        QCOMPARE(root.value("bytesTotal").userType(), int(QMetaType::LongLong));
        QCOMPARE(root.value("bytesTotal").toLongLong(), expected.bytesTotal());
        QCOMPARE(root.value("device").toByteArray(), expected.device());
        QCOMPARE(root.value("device").userType(), int(QMetaType::QByteArray));
    }

    void applicationInfo()
    {
        JSInterface service(nullptr);
        PageAnswers answers(service);
        service.applicationInfo("a1");
        QCOMPARE(answers.names, QStringList{"applicationInfoDone"});
        const QVariantMap answer = answers.maps.at(0);
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("a1"));
        QCOMPARE(answer.value("name").toString(), QStringLiteral("Parloria"));
        QCOMPARE(answer.value("display_name").toString(), answer.value("name").toString());
        QCOMPARE(answer.value("file_path").toString(), QCoreApplication::applicationFilePath());
        QCOMPARE(answer.value("dir_path").toString(), QCoreApplication::applicationDirPath());
        QVERIFY(QFileInfo(answer.value("file_path").toString()).isExecutable());
    }
};

int main(int argc, char** argv)
{
    QGuiApplication app(argc, argv);
    QCoreApplication::setOrganizationName("Kelvaran");
    QCoreApplication::setApplicationName("Parloria");
    TestDeviceService test;
    return QTest::qExec(&test, argc, argv);
}

#include "tst_deviceservice.moc"
