#include "Hardware.h"

#include "LibUsbBus.h"

#include <QVariantMap>

namespace {

// Room for the longest string descriptor.
const int stringBufferSize = 256;

// The ASCII text of string descriptor `index` of the open device; "" when the
// device names no string (index 0) or it cannot be read.
QString readString(UsbBus& bus, quint8 index)
{
    if (index == 0)
        return QStringLiteral("");
    unsigned char buffer[stringBufferSize] = {};
    const int length = bus.stringDescriptor(index, buffer, stringBufferSize);
    if (length <= 0)
        return QStringLiteral("");
    // The length, not a terminator: a full buffer holds none.
    return QString::fromLatin1(reinterpret_cast<const char*>(buffer), qMin(length, stringBufferSize));
}

} // namespace

QPair<int, QVariantList> Hardware::getUSBDevices() const
{
    LibUsbBus bus;
    return listDevices(bus);
}

QPair<int, QVariantList> Hardware::listDevices(UsbBus& bus)
{
    const int started = bus.init();
    if (started != 0)
        return qMakePair(started, QVariantList());

    QVariantList devices;
    const int count = bus.listDevices();
    if (count < 0) {
        // A list that cannot be taken is a failure, not an empty bus.
        bus.exit();
        return qMakePair(count, QVariantList());
    }
    for (int i = 0; i < count; ++i) {
        libusb_device_descriptor descriptor = {};
        if (bus.deviceDescriptor(i, descriptor) != 0)
            continue;
        if (bus.open(i) != 0)
            continue;
        QVariantMap device;
        device.insert(QStringLiteral("idVendor"), int(descriptor.idVendor));
        device.insert(QStringLiteral("idProduct"), int(descriptor.idProduct));
        device.insert(QStringLiteral("product"), readString(bus, descriptor.iProduct));
        device.insert(QStringLiteral("serialNumber"), readString(bus, descriptor.iSerialNumber));
        device.insert(QStringLiteral("manufacturer"), readString(bus, descriptor.iManufacturer));
        devices.append(device);
        bus.close();
    }
    bus.exit();
    return qMakePair(0, devices);
}
