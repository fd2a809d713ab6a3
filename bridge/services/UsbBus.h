#pragma once

#include <QtGlobal>

#include <libusb.h>

// The libusb calls that listing the USB devices makes, one session at a time:
// init(), then listDevices(), then for each device its descriptor, open(),
// its strings and close(), and finally exit(). Hardware lists the devices
// through this interface; LibUsbBus is the real one.
class UsbBus
{
public:
    virtual ~UsbBus() = default;

    // Starts a session (a libusb context): 0, or a negative libusb error.
    virtual int init() = 0;
    // Takes the list of attached devices: their count, or a negative libusb
    // error.
    virtual int listDevices() = 0;
    // The device descriptor of the device at `index` of the list: 0, or a
    // negative libusb error.
    virtual int deviceDescriptor(int index, libusb_device_descriptor& descriptor) = 0;
    // Opens the device at `index` to read its strings: 0, or a negative
    // libusb error. At most one device is open at a time.
    virtual int open(int index) = 0;
    // Reads string descriptor `stringIndex` of the open device as ASCII into
    // `buffer` (at most `length` bytes): the number of bytes, or a negative
    // libusb error.
    virtual int stringDescriptor(quint8 stringIndex, unsigned char* buffer, int length) = 0;
    // Closes the open device.
    virtual void close() = 0;
    // Releases the list and its devices and ends the session.
    virtual void exit() = 0;
};
