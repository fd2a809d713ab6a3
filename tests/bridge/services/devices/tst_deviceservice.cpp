// The page methods for devices and application information, through the
// answers of the service object.

#include "bridge/JSInterface.h"
#include "tests/support/PageAnswers.h"
#include "tests/support/ServiceTestCase.h"

#include <QGuiApplication>
#include <QSignalSpy>
#include <QtTest>

#include "bridge/services/Hardware.h"

#include <sys/statvfs.h>

namespace {

// The mount points of the kernel's table for this process (octal escapes
// such as "\040" for a space decoded); empty when it cannot be read.
QStringList kernelMountPoints()
{
    QFile table(QStringLiteral("/proc/self/mounts"));
    if (!table.open(QIODevice::ReadOnly))
        return {};
    QStringList points;
    const QList<QByteArray> lines = table.readAll().split('\n');
    for (const QByteArray& line : lines) {
        const QList<QByteArray> fields = line.split(' ');
        if (fields.size() < 2)
            continue;
        const QByteArray field = fields.at(1);
        QByteArray point;
        for (int i = 0; i < field.size(); ++i) {
            if (field.at(i) == '\\' && i + 3 < field.size()) {
                point.append(char(field.mid(i + 1, 3).toInt(nullptr, 8)));
                i += 3;
            } else {
                point.append(field.at(i));
            }
        }
        points << QFile::decodeName(point);
    }
    return points;
}

} // namespace

class TestDeviceService : public ServiceTestCase
{
    Q_OBJECT

private slots:
    void usbDevicesAnswerOnce()
    {
        // What this machine's bus gives; the answer must carry exactly that,
        // under the callback that fits it.
        const QPair<int, QVariantList> bus = Hardware().getUSBDevices();
        service->getUSBDevices("u1");
        QCOMPARE(answers->names.size(), 1);
        const QVariantMap answer = answers->maps.at(0);
        if (bus.first == 0) {
            QCOMPARE(answers->names.at(0), QStringLiteral("getUSBDevicesDone"));
            QCOMPARE(answer, (QVariantMap{{"uuid", "u1"}, {"devices", bus.second}}));
            QCOMPARE(answer.value("devices").userType(), int(QMetaType::QVariantList));
        } else {
            QCOMPARE(answers->names.at(0), QStringLiteral("getUSBDevicesFail"));
            QCOMPARE(answer, (QVariantMap{{"uuid", "u1"}, {"code", bus.first}}));
            QVERIFY(answer.value("code").toInt() < 0);
        }
    }

    void mountedDevicesListEveryVolume()
    {
        service->getMountedDevices("m1");
        QCOMPARE(answers->names, QStringList{"getMountedDevicesDone"});
        const QVariantMap answer = answers->maps.at(0);
        QCOMPARE(answer.value("uuid").toString(), QStringLiteral("m1"));
        const QVariantList devices = answer.value("devices").toList();

        // Read from the kernel's table, not through the calls the service makes.
        const QStringList mountPoints = kernelMountPoints();
        const QString temp = QFileInfo(QDir::tempPath()).canonicalFilePath();
        const QStringList keys{"bytesAvailable", "bytesFree", "bytesTotal", "device", "displayName",
                               "isReadOnly", "isReady", "isValid", "name", "rootPath"};
        QVariantMap tempVolume;
        for (const QVariant& entry : devices) {
            const QVariantMap volume = entry.toMap();
            QCOMPARE(volume.keys(), keys);
            const QString rootPath = volume.value("rootPath").toString();
            if (!mountPoints.isEmpty())
                QVERIFY2(mountPoints.contains(rootPath), qPrintable(rootPath));
            QCOMPARE(volume.value("bytesTotal").userType(), int(QMetaType::LongLong));
            QCOMPARE(volume.value("device").userType(), int(QMetaType::QByteArray));
            if (volume.value("isValid").toBool() && volume.value("isReady").toBool()) {
                QVERIFY(volume.value("bytesAvailable").toLongLong() <= volume.value("bytesFree").toLongLong());
                QVERIFY(volume.value("bytesFree").toLongLong() <= volume.value("bytesTotal").toLongLong());
            }
            // The volume that holds the temporary folder: the deepest root above it.
            const QString prefix = rootPath.endsWith('/') ? rootPath : rootPath + '/';
            if ((temp + '/').startsWith(prefix)
                && rootPath.size() > tempVolume.value("rootPath").toString().size())
                tempVolume = volume;
        }

        // A chroot may list no volume above its folders; elsewhere the one
        // that holds the temporary folder has that file system's size.
        if (tempVolume.isEmpty())
            return;
        struct statvfs fs;
        QCOMPARE(::statvfs(QFile::encodeName(temp).constData(), &fs), 0);
        QCOMPARE(tempVolume.value("bytesTotal").toLongLong(), qint64(fs.f_blocks) * qint64(fs.f_frsize));
        QCOMPARE(tempVolume.value("isReadOnly").toBool(), (fs.f_flag & ST_RDONLY) != 0);
    }

    void applicationInfo()
    {
        service->applicationInfo("a1");
        QCOMPARE(answers->names, QStringList{"applicationInfoDone"});
        const QVariantMap answer = answers->maps.at(0);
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
