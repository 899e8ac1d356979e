// A libusb 0.1 library with a scripted bus, laid out by the installed header
// on Linux and as libusb-win32's libusb0.dll on Windows.
#include "fake_usb_script.h"

#ifdef _WIN32
// libusb-win32 packs its structures and gives names a fixed 512 bytes; its
// functions use the C calling convention.
#pragma pack(push, 1)
using usb_device_descriptor = FakeDeviceDescriptor;
struct usb_bus;
struct usb_device {
    usb_device* next;
    usb_device* prev;
    char filename[512];
    usb_bus* bus;
    usb_device_descriptor descriptor;
    void* config;
    void* dev;
    std::uint8_t devnum;
    unsigned char num_children;
    usb_device** children;
};
struct usb_bus {
    usb_bus* next;
    usb_bus* prev;
    char dirname[512];
    usb_device* devices;
    unsigned long location;
    usb_device* root_dev;
};
#pragma pack(pop)
#else
#include <usb.h>
#endif

#include <vector>

struct usb_dev_handle {
    int device;
};

namespace {

// The function usb_device hides the structure's plain name.
using UsbDevice = struct usb_device;

// The nodes point at one another by raw address, so neither vector may grow once fake_rebuild has
// linked them. The devices vector is indexed by the script's device number, whatever bus a device
// is on.
struct Storage {
    std::vector<usb_bus> buses;
    std::vector<UsbDevice> devices;
};

// Built on first use, because a script in FAKE_USB_SCRIPT runs fake_rebuild while the library's
// globals are still being initialised.
Storage& storage()
{
    static Storage s;
    return s;
}

// Pointer subtraction gives back the script's number, so the pointer must come from the current
// devices vector and not from one before a rebuild.
int device_number(const UsbDevice* device)
{
    return static_cast<int>(device - storage().devices.data());
}

void fake_rebuild()
{
    Storage& s = storage();
    const FakeState& state = fake_state();
    // Both vectors get their final size before an address is taken. The zeroed entries already
    // hold null links, so list ends and empty buses need no code of their own.
    s.buses.assign(state.buses.size(), usb_bus{});
    s.devices.assign(state.devices.size(), UsbDevice{});
    for (std::size_t b = 0; b < s.buses.size(); ++b) {
        usb_bus& bus = s.buses[b];
        bus.next = b + 1 < s.buses.size() ? &s.buses[b + 1] : nullptr;
        bus.prev = b > 0 ? &s.buses[b - 1] : nullptr;
        std::snprintf(bus.dirname, sizeof bus.dirname, "%03zu", b + 1);
        UsbDevice* previous = nullptr;
        // Links the devices within one bus: with devices 0 and 1 on the first bus and 2 on the
        // second, 0 and 1 point at each other and 2 stands alone.
        for (int n : state.buses[b]) {
            UsbDevice& device = s.devices[static_cast<std::size_t>(n)];
            device.bus = &bus;
            fake_fill_descriptor(static_cast<std::size_t>(n), device.descriptor);
            device.prev = previous;
            if (previous)
                previous->next = &device;
            else
                bus.devices = &device;
            previous = &device;
        }
    }
}

}  // namespace

FAKE_EXPORT void usb_init(void)
{
    fake_log("usb_init");
}

FAKE_EXPORT int usb_find_busses(void)
{
    // Goes before the log call, since a reload replaces the whole state and would wipe a line
    // written earlier.
    fake_reload_from_file();
    fake_log("usb_find_busses");
    return fake_state().find_busses;
}

FAKE_EXPORT int usb_find_devices(void)
{
    fake_log("usb_find_devices");
    return fake_state().find_devices;
}

FAKE_EXPORT struct usb_bus* usb_get_busses(void)
{
    return storage().buses.empty() ? nullptr : storage().buses.data();
}

FAKE_EXPORT usb_dev_handle* usb_open(struct usb_device* dev)
{
    const int n = device_number(dev);
    if (fake_state().devices.at(static_cast<std::size_t>(n)).open_fails) {
        fake_log("open_failed " + std::to_string(n));
        return nullptr;
    }
    fake_log("open " + std::to_string(n));
    // The handle carries the device number alone; usb_close frees it.
    return new usb_dev_handle{n};
}

FAKE_EXPORT int usb_close(usb_dev_handle* dev)
{
    fake_log("close " + std::to_string(dev->device));
    delete dev;
    return 0;
}

FAKE_EXPORT int usb_control_msg(usb_dev_handle* dev, int requesttype, int request, int value, int index, char* bytes,
                                int size, int timeout)
{
    return fake_transfer(dev->device, requesttype, request, value, index, reinterpret_cast<unsigned char*>(bytes),
                         size, static_cast<unsigned int>(timeout));
}
