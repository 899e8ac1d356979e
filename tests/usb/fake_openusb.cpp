// An OpenUSB library with a scripted bus, declared from OpenUSB's documented
// interface (no header of it is installed here).
#include "fake_usb_script.h"

#include <cstdint>

namespace {

// Given for a script without buses and for a bus without devices; the output arguments then stay
// untouched.
constexpr std::int32_t kNullList = -14;
constexpr std::int32_t kNoAccess = -9;
// Handles are this base plus the device number: device 2 opens as 1002, and closing or
// transferring subtracts the base again. Device 0 thus gets a handle other than zero.
constexpr std::uint64_t kHandleBase = 1000;

using DeviceDescriptor = FakeDeviceDescriptor;

// The caller fills this structure and passes its address across the library boundary, so the order
// and width of the fields must agree on both sides.
struct ControlRequest {
    struct {
        std::uint8_t bmRequestType;
        std::uint8_t bRequest;
        std::uint16_t wValue;
        std::uint16_t wIndex;
    } setup;
    std::uint8_t* payload;
    std::uint32_t length;
    std::uint32_t timeout;
    std::uint32_t flags;
    struct {
        std::int32_t status;
        std::uint32_t transferred_bytes;
    } result;
    ControlRequest* next;
};

// Bus ids count from 1, device ids are the device number plus 1.
void fake_rebuild() {}

}  // namespace

FAKE_EXPORT std::int32_t openusb_init(std::uint32_t, std::uint64_t* handle)
{
    // Logged ahead of the scripted failure, so a failed call can be seen in the log too.
    fake_log("init");
    if (fake_state().init != 0) return fake_state().init;
    *handle = 7;
    return 0;
}

FAKE_EXPORT void openusb_fini(std::uint64_t)
{
    fake_log("exit");
}

FAKE_EXPORT std::int32_t openusb_get_busid_list(std::uint64_t, std::uint64_t** busids, std::uint32_t* count)
{
    fake_log("list");
    if (fake_state().list != 0) return fake_state().list;
    const std::size_t n = fake_state().buses.size();
    if (n == 0) return kNullList;
    *busids = new std::uint64_t[n];
    // Ids are positions plus 1, so two buses give 1 and 2, and openusb_get_devids_by_bus subtracts
    // the 1 again.
    for (std::size_t i = 0; i < n; ++i) (*busids)[i] = i + 1;
    *count = static_cast<std::uint32_t>(n);
    return 0;
}

FAKE_EXPORT void openusb_free_busid_list(std::uint64_t* busids)
{
    delete[] busids;
}

FAKE_EXPORT std::int32_t openusb_get_devids_by_bus(std::uint64_t, std::uint64_t busid, std::uint64_t** devids,
                                                   std::uint32_t* count)
{
    const std::vector<int>& bus = fake_state().buses.at(busid - 1);
    if (bus.empty()) return kNullList;
    *devids = new std::uint64_t[bus.size()];
    // Device numbers run on over all buses. With device 0 on the first bus and 1 and 2 on the
    // second, bus id 2 yields the device ids 2 and 3.
    for (std::size_t i = 0; i < bus.size(); ++i) (*devids)[i] = static_cast<std::uint64_t>(bus[i]) + 1;
    *count = static_cast<std::uint32_t>(bus.size());
    return 0;
}

FAKE_EXPORT void openusb_free_devid_list(std::uint64_t* devids)
{
    delete[] devids;
}

FAKE_EXPORT std::int32_t openusb_parse_device_desc(std::uint64_t, std::uint64_t devid, std::uint8_t*, std::uint16_t,
                                                   DeviceDescriptor* descriptor)
{
    *descriptor = DeviceDescriptor{};
    // Sets five of the fields; the others keep the zeros assigned just before.
    fake_fill_descriptor(devid - 1, *descriptor);
    return 0;
}

FAKE_EXPORT std::int32_t openusb_open_device(std::uint64_t, std::uint64_t devid, int, std::uint64_t* handle)
{
    // Turns the id back into the script's number, the one that openfail and the log lines use.
    const int n = static_cast<int>(devid - 1);
    if (fake_state().devices.at(devid - 1).open_fails) {
        fake_log("open_failed " + std::to_string(n));
        return kNoAccess;
    }
    fake_log("open " + std::to_string(n));
    *handle = kHandleBase + static_cast<std::uint64_t>(n);
    return 0;
}

FAKE_EXPORT std::int32_t openusb_close_device(std::uint64_t handle)
{
    fake_log("close " + std::to_string(handle - kHandleBase));
    return 0;
}

FAKE_EXPORT std::int32_t openusb_ctrl_xfer(std::uint64_t handle, std::uint8_t, std::uint8_t, ControlRequest* request)
{
    const int count = fake_transfer(static_cast<int>(handle - kHandleBase), request->setup.bmRequestType,
                                    request->setup.bRequest, request->setup.wValue, request->setup.wIndex,
                                    request->payload, static_cast<int>(request->length), request->timeout);
    // A negative count is the scripted error code, or -1 when the script has no reply for the
    // request. It goes into the result and is returned as well, and transferred_bytes is left as
    // it was.
    if (count < 0) {
        request->result.status = count;
        return count;
    }
    request->result.status = 0;
    request->result.transferred_bytes = static_cast<std::uint32_t>(count);
    return 0;
}
