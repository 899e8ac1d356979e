// A libusb 1.0 library with a scripted bus, laid out by the installed header.
#include "fake_usb_script.h"

#include <libusb-1.0/libusb.h>

#include <vector>

struct libusb_context {
    int unused;
};

// The number is the index in the script's device list, which the open and descriptor calls use to
// look the device up.
struct libusb_device {
    int number;
};

struct libusb_device_handle {
    int number;
};

namespace {

std::vector<libusb_device>& devices()
{
    static std::vector<libusb_device> d;
    return d;
}

// Devices in bus order, one flat list.
void fake_rebuild()
{
    // The list calls hand out addresses of these elements, so a new script must not be loaded
    // while a caller still holds a device list.
    devices().clear();
    for (const std::vector<int>& bus : fake_state().buses)
        for (int n : bus) devices().push_back(libusb_device{n});
}

}  // namespace

FAKE_EXPORT int libusb_init(libusb_context** ctx)
{
    fake_log("init");
    // On failure the context is neither created nor written, so the caller has nothing to pass to
    // libusb_exit.
    if (fake_state().init != 0) return fake_state().init;
    *ctx = new libusb_context{0};
    return 0;
}

FAKE_EXPORT void libusb_exit(libusb_context* ctx)
{
    fake_log("exit");
    delete ctx;
}

FAKE_EXPORT ssize_t libusb_get_device_list(libusb_context*, libusb_device*** list)
{
    fake_log("list");
    // A negative value is the error code. Zero or above falls through, and the result is then the
    // real device count.
    if (fake_state().list < 0) return fake_state().list;
    std::vector<libusb_device>& d = devices();
    // The extra slot holds the closing null, which the returned count leaves out: two devices give
    // an array of three and a result of 2.
    libusb_device** result = new libusb_device*[d.size() + 1];
    for (std::size_t i = 0; i < d.size(); ++i) result[i] = &d[i];
    result[d.size()] = nullptr;
    *list = result;
    return static_cast<ssize_t>(d.size());
}

// Only the array is freed. The devices belong to devices(), which keeps no reference counts, so
// the unreference flag is ignored.
FAKE_EXPORT void libusb_free_device_list(libusb_device** list, int)
{
    fake_log("free_list");
    delete[] list;
}

FAKE_EXPORT int libusb_get_device_descriptor(libusb_device* dev, struct libusb_device_descriptor* desc)
{
    *desc = libusb_device_descriptor{};
    // Sets five fields; the others keep the zeros from the line above.
    fake_fill_descriptor(static_cast<std::size_t>(dev->number), *desc);
    return 0;
}

FAKE_EXPORT int libusb_open(libusb_device* dev, libusb_device_handle** handle)
{
    if (fake_state().devices.at(static_cast<std::size_t>(dev->number)).open_fails) {
        fake_log("open_failed " + std::to_string(dev->number));
        return LIBUSB_ERROR_ACCESS;
    }
    fake_log("open " + std::to_string(dev->number));
    *handle = new libusb_device_handle{dev->number};
    return 0;
}

FAKE_EXPORT void libusb_close(libusb_device_handle* handle)
{
    fake_log("close " + std::to_string(handle->number));
    delete handle;
}

FAKE_EXPORT int libusb_control_transfer(libusb_device_handle* handle, uint8_t request_type, uint8_t bRequest,
                                        uint16_t wValue, uint16_t wIndex, unsigned char* data, uint16_t wLength,
                                        unsigned int timeout)
{
    return fake_transfer(handle->number, request_type, bRequest, wValue, wIndex, data, wLength, timeout);
}
