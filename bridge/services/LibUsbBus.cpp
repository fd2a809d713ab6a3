/*
 * Holds at most one libusb session: a context from init, a device list from listDevices, and one
 * open device from open, each addressed by its index in that list. Every step first releases what
 * it would replace, and exit releases all three in reverse order, so calls can be repeated.
 */
#include "LibUsbBus.h"

LibUsbBus::~LibUsbBus()
{
    exit();
}

int LibUsbBus::init()
{
    // Starting again ends any previous session first, so a second init leaks nothing.
    exit();
    const int result = libusb_init(&context);
    if (result != 0)
        context = nullptr;
    return result;
}

int LibUsbBus::listDevices()
{
    // There is no context to list from unless init succeeded.
    if (!context)
        return LIBUSB_ERROR_OTHER;
    const ssize_t result = libusb_get_device_list(context, &devices);
    if (result < 0) {
        devices = nullptr;
        count = 0;
        return int(result);
    }
    count = int(result);
    return count;
}

int LibUsbBus::deviceDescriptor(int index, libusb_device_descriptor& descriptor)
{
    if (index < 0 || index >= count)
        return LIBUSB_ERROR_NOT_FOUND;
    return libusb_get_device_descriptor(devices[index], &descriptor);
}

int LibUsbBus::open(int index)
{
    if (index < 0 || index >= count)
        return LIBUSB_ERROR_NOT_FOUND;
    close();
    const int result = libusb_open(devices[index], &handle);
    if (result != 0)
        handle = nullptr;
    return result;
}

int LibUsbBus::stringDescriptor(quint8 stringIndex, unsigned char* buffer, int length)
{
    if (!handle)
        return LIBUSB_ERROR_NO_DEVICE;
    return libusb_get_string_descriptor_ascii(handle, stringIndex, buffer, length);
}

void LibUsbBus::close()
{
    if (handle)
        libusb_close(handle);
    handle = nullptr;
}

void LibUsbBus::exit()
{
    close();
    // Passing 1 also drops the list's reference to each device.
    if (devices)
        libusb_free_device_list(devices, 1);
    devices = nullptr;
    count = 0;
    if (context)
        libusb_exit(context);
    context = nullptr;
}
