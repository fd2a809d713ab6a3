#pragma once

#include <QPair>
#include <QVariantList>

class UsbBus;

// Lists the attached USB devices. Every call runs a libusb session of its
// own; nothing is kept between calls.
class Hardware
{
public:
    // Code 0 and one map per device ("idVendor", "idProduct", "product",
    // "serialNumber", "manufacturer"), or a negative libusb error code and an
    // empty list when libusb cannot be started or cannot list the devices.
    QPair<int, QVariantList> getUSBDevices() const;

    // The same over any bus. A device whose descriptor cannot be read or that
    // cannot be opened is left out; a string that cannot be read is "".
    static QPair<int, QVariantList> listDevices(UsbBus& bus);
};
