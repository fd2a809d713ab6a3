#pragma once

#include "UsbBus.h"

// UsbBus over libusb itself. Whatever a session leaves open (a device, the
// list, the context) is released when the object goes.
class LibUsbBus : public UsbBus
{
public:
    LibUsbBus() = default;
    ~LibUsbBus() override;
    LibUsbBus(const LibUsbBus&) = delete;
    LibUsbBus& operator=(const LibUsbBus&) = delete;

    int init() override;
    int listDevices() override;
    int deviceDescriptor(int index, libusb_device_descriptor& descriptor) override;
    int open(int index) override;
    int stringDescriptor(quint8 stringIndex, unsigned char* buffer, int length) override;
    void close() override;
    void exit() override;

private:
    libusb_context* context = nullptr;
    libusb_device** devices = nullptr;
    int count = 0;
    libusb_device_handle* handle = nullptr;
};
