// USB listing: the order of libusb calls and what each failure gives, over a
// scripted bus; and the real libusb, which may see any devices or none.

#include "bridge/services/Hardware.h"
#include "bridge/services/LibUsbBus.h"

#include <QtTest>

#include <cstring>

namespace {

// One scripted device.
struct FakeDevice
{
    // A nonzero descriptorResult is returned from deviceDescriptor instead of filling the
    // descriptor; openResult works the same way for open.
    int descriptorResult = 0;
    int openResult = 0;
    quint16 vendor = 0;
    quint16 product = 0;
    // String index -> text; an index missing here cannot be read.
    QMap<int, QByteArray> strings;
    // String indices put into the descriptor; 0 means the device names no such string.
    quint8 productIndex = 0;
    quint8 serialIndex = 0;
    quint8 manufacturerIndex = 0;
};

// A bus that plays the devices back and records the calls it gets.
class FakeBus : public UsbBus
{
public:
    int initResult = 0;
    // Any value other than -1 is returned as is, so a libusb error or zero can be scripted while
    // devices still holds entries.
    int listResult = -1; // -1: the number of devices
    QList<FakeDevice> devices;
    // Only init, list, open, close and exit are logged; descriptor and string reads are not, so
    // the expected lists check session and open/close order.
    QStringList calls;
    // Index of the device currently open, or -1 when none; stringDescriptor reads from it.
    int openDevice = -1;

    int init() override
    {
        calls << "init";
        return initResult;
    }
    int listDevices() override
    {
        calls << "list";
        return listResult == -1 ? devices.size() : listResult;
    }
    int deviceDescriptor(int index, libusb_device_descriptor& d) override
    {
        const FakeDevice& device = devices.at(index);
        if (device.descriptorResult != 0)
            return device.descriptorResult;
        d.idVendor = device.vendor;
        d.idProduct = device.product;
        d.iProduct = device.productIndex;
        d.iSerialNumber = device.serialIndex;
        d.iManufacturer = device.manufacturerIndex;
        return 0;
    }
    int open(int index) override
    {
        calls << QStringLiteral("open %1").arg(index);
        if (devices.at(index).openResult != 0)
            return devices.at(index).openResult;
        openDevice = index;
        return 0;
    }
    int stringDescriptor(quint8 index, unsigned char* buffer, int length) override
    {
        // Reading a string with no device open fails, as a read without a handle would.
        if (openDevice < 0)
            return LIBUSB_ERROR_NO_DEVICE;
        // Like libusb, index 0 is no string.
        const QMap<int, QByteArray>& strings = devices.at(openDevice).strings;
        if (index == 0 || !strings.contains(index))
            return LIBUSB_ERROR_IO;
        // The text is cut to the buffer length and copied without a terminator. A 300-byte string
        // thus returns exactly the buffer's size, which stringFillingTheBuffer expects to be 256.
        const QByteArray text = strings.value(index).left(length);
        std::memcpy(buffer, text.constData(), size_t(text.size()));
        return text.size();
    }
    void close() override
    {
        // The index is logged before it is cleared, giving entries such as "close 0".
        calls << QStringLiteral("close %1").arg(openDevice);
        openDevice = -1;
    }
    void exit() override { calls << "exit"; }
};

// Uses fixed string indices: 1 for the manufacturer, 2 for the product and 3 for the serial,
// matching the maps the tests pass in.
FakeDevice device(quint16 vendor, quint16 product, QMap<int, QByteArray> strings = {})
{
    FakeDevice d;
    d.vendor = vendor;
    d.product = product;
    d.strings = strings;
    d.productIndex = 2;
    d.serialIndex = 3;
    d.manufacturerIndex = 1;
    return d;
}

// QVariantMap sorts its keys, so the order written here does not affect comparisons.
QVariantMap deviceMap(int vendor, int product, const QString& name, const QString& serial,
                      const QString& maker)
{
    return QVariantMap{{"idVendor", vendor}, {"idProduct", product}, {"product", name},
                       {"serialNumber", serial}, {"manufacturer", maker}};
}

} // namespace

class TestHardware : public QObject
{
    Q_OBJECT
private slots:
    void listsDevicesInOrderWithTheirStrings()
    {
        FakeBus bus;
        bus.devices << device(0x1d6b, 0x0002, {{1, "Maker"}, {2, "Hub"}, {3, "0000:00:14.0"}})
                    << device(0xffff, 0xfffe, {{1, "Other"}, {2, "Stick"}, {3, "S1"}});
        const QPair<int, QVariantList> result = Hardware::listDevices(bus);
        QCOMPARE(result.first, 0);
        QCOMPARE(result.second, (QVariantList{deviceMap(0x1d6b, 2, "Hub", "0000:00:14.0", "Maker"),
                                              deviceMap(65535, 65534, "Stick", "S1", "Other")}));
        // Each device is closed before the next is opened, and exit is called once at the end.
        QCOMPARE(bus.calls, (QStringList{"init", "list", "open 0", "close 0", "open 1", "close 1", "exit"}));
    }

    // Strings that cannot be read, or that the device does not name, are ""
    // and the device stays in the list; so do the devices after it.
    void unreadableStringsAreEmpty()
    {
        FakeBus bus;
        FakeDevice noSerial = device(1, 2, {{1, "Maker"}, {2, "Pad"}});
        // Serial index 0 means the device names no serial, so it must come out as "".
        noSerial.serialIndex = 0;
        // With no strings, every read returns LIBUSB_ERROR_IO, yet the device keeps its ids and
        // stays listed.
        FakeDevice broken = device(3, 4, {}); // every string read fails
        bus.devices << noSerial << broken << device(5, 6, {{1, "M"}, {2, "P"}, {3, "S"}});
        const QPair<int, QVariantList> result = Hardware::listDevices(bus);
        QCOMPARE(result.first, 0);
        QCOMPARE(result.second, (QVariantList{deviceMap(1, 2, "Pad", "", "Maker"), deviceMap(3, 4, "", "", ""),
                                              deviceMap(5, 6, "P", "S", "M")}));
    }

    // A string that fills the whole buffer has no terminator: exactly its
    // bytes are taken.
    void stringFillingTheBuffer()
    {
        FakeBus bus;
        const QByteArray longName(300, 'x');
        bus.devices << device(1, 1, {{2, longName}});
        const QPair<int, QVariantList> result = Hardware::listDevices(bus);
        // 300 bytes are offered; only the 256 that fit the buffer are kept.
        QCOMPARE(result.second.at(0).toMap().value("product").toString(), QString(256, QLatin1Char('x')));
    }

    void devicesThatCannotBeReadAreLeftOut()
    {
        FakeBus bus;
        FakeDevice noDescriptor = device(1, 1);
        noDescriptor.descriptorResult = LIBUSB_ERROR_IO;
        FakeDevice noAccess = device(2, 2);
        noAccess.openResult = LIBUSB_ERROR_ACCESS;
        bus.devices << noDescriptor << noAccess << device(3, 3, {{2, "Kept"}});
        const QPair<int, QVariantList> result = Hardware::listDevices(bus);
        QCOMPARE(result.first, 0);
        QCOMPARE(result.second, (QVariantList{deviceMap(3, 3, "Kept", "", "")}));
        // The descriptor failure drops device 0 before any open. The open failure drops device 1
        // with no close, and only device 2 is opened and closed.
        QCOMPARE(bus.calls, (QStringList{"init", "list", "open 1", "open 2", "close 2", "exit"}));
    }

    void failures_data()
    {
        QTest::addColumn<int>("initResult");
        QTest::addColumn<int>("listResult");
        QTest::addColumn<int>("code");
        QTest::addColumn<QStringList>("calls");
        // An init failure returns the init code and calls nothing else, not even exit. A list
        // failure returns its code but still exits. A count of zero is an empty success.
        QTest::newRow("no bus at all: init fails, nothing else is called")
            << int(LIBUSB_ERROR_OTHER) << -1 << int(LIBUSB_ERROR_OTHER) << QStringList{"init"};
        QTest::newRow("the list cannot be taken: a failure, the session ends")
            << 0 << int(LIBUSB_ERROR_NO_MEM) << int(LIBUSB_ERROR_NO_MEM) << QStringList{"init", "list", "exit"};
        QTest::newRow("no devices: an empty success")
            << 0 << 0 << 0 << QStringList{"init", "list", "exit"};
    }
    void failures()
    {
        QFETCH(int, initResult);
        QFETCH(int, listResult);
        QFETCH(int, code);
        QFETCH(QStringList, calls);
        FakeBus bus;
        bus.initResult = initResult;
        bus.listResult = listResult;
        // One scripted device is present, so these rows show that the scripted result of list, not
        // the device list, decides the outcome.
        bus.devices << device(1, 1);
        const QPair<int, QVariantList> result = Hardware::listDevices(bus);
        QCOMPARE(result.first, code);
        QVERIFY(result.second.isEmpty());
        QCOMPARE(bus.calls, calls);
    }

    // The machine's own bus: any number of devices, or none, or no USB at
    // all; each answer is well formed and two calls agree.
    void realBus()
    {
        const QPair<int, QVariantList> first = Hardware().getUSBDevices();
        const QPair<int, QVariantList> second = Hardware().getUSBDevices();
        // The code is 0 or a negative libusb error, and a failure carries no devices.
        QVERIFY(first.first <= 0);
        if (first.first != 0)
            QVERIFY(first.second.isEmpty());
        const QStringList keys{"idProduct", "idVendor", "manufacturer", "product", "serialNumber"};
        for (const QVariant& entry : first.second) {
            const QVariantMap map = entry.toMap();
            QCOMPARE(map.keys(), keys);
            QVERIFY(map.value("idVendor").toInt() >= 0 && map.value("idVendor").toInt() <= 65535);
            QVERIFY(map.value("idProduct").toInt() >= 0 && map.value("idProduct").toInt() <= 65535);
            QCOMPARE(map.value("product").userType(), int(QMetaType::QString));
        }
        // Only the code and the device count are compared between the two calls.
        QCOMPARE(second.first, first.first);
        QCOMPARE(second.second.size(), first.second.size());
    }

    // Calls of the real bus out of order are refused, not crashes.
    void realBusOutOfOrder()
    {
        // A fresh bus without init must refuse every call with a negative value; close and exit
        // before init must do nothing harmful.
        LibUsbBus bus;
        libusb_device_descriptor descriptor = {};
        unsigned char buffer[8] = {};
        QVERIFY(bus.listDevices() < 0);
        QVERIFY(bus.deviceDescriptor(0, descriptor) < 0);
        QVERIFY(bus.open(0) < 0);
        QVERIFY(bus.stringDescriptor(1, buffer, 8) < 0);
        bus.close();
        bus.exit();
        // Init may fail where there is no USB, in which case the range checks are skipped. An
        // index equal to the count is one past the end.
        if (bus.init() == 0) {
            const int count = bus.listDevices();
            QVERIFY(count >= 0);
            QVERIFY(bus.deviceDescriptor(count, descriptor) < 0);
            QVERIFY(bus.open(-1) < 0);
        }
        // The destructor ends whatever is left open.
    }
};

// Runs the tests under a QCoreApplication, with no GUI.
QTEST_GUILESS_MAIN(TestHardware)
#include "tst_hardware.moc"
