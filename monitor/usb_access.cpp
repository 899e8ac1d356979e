#include "monitor/usb_access.h"

#include "support/platform/shared_library.h"
#include "support/platform/values.h"

#include <algorithm>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <iterator>
#include <optional>

// The Linux build checks the layouts declared below against the installed
// library headers.
#if !defined(_WIN32) && __has_include(<usb.h>) && __has_include(<libusb-1.0/libusb.h>)
#include <libusb-1.0/libusb.h>
#include <usb.h>
#define REDIVOVOD_CHECK_USB_LAYOUT 1
#endif

// libusb 0.1 and OpenUSB use the C calling convention; libusb 1.0 on Windows
// uses the system one.
#ifdef _WIN32
#define REDIVOVOD_USB0_CALL __cdecl
// On 32-bit Windows this convention makes the called function clear its arguments from the stack,
// while __cdecl leaves that to the caller. A function type with the wrong marker would leave the
// stack pointer off after the call.
#define REDIVOVOD_USB1_CALL __stdcall
#else
#define REDIVOVOD_USB0_CALL
#define REDIVOVOD_USB1_CALL
#endif

namespace usb {

namespace {

constexpr std::uint16_t kVendorId = 0x1B8E;
constexpr std::uint16_t kProductId = 0xC004;

// GET_DESCRIPTOR for a string descriptor, device to host, standard request,
// device recipient.
constexpr std::uint8_t kRequestTypeIn = 0x80;
constexpr std::uint8_t kGetDescriptor = 6;
// The request value carries the descriptor type, 3, in its high byte and the string index in its
// low byte. Index 0 asks for the list of languages; index 3, for example, gives 0x0300 | 3 =
// 0x0303.
constexpr std::uint16_t kStringDescriptor = 0x0300;
// Size of both the buffer and the request. Behind the two-byte descriptor header, 252 bytes
// remain, enough for 126 UTF-16 units; a longer string arrives cut short and is decoded as far as
// it was received.
constexpr std::uint16_t kBufferLength = 254;
constexpr unsigned int kTimeoutMs = 1000;

// The standard device descriptor, as all three interfaces hand it out.
#pragma pack(push, 1)
struct DeviceDescriptor {
    std::uint8_t bLength;
    std::uint8_t bDescriptorType;
    std::uint16_t bcdUSB;
    std::uint8_t bDeviceClass;
    std::uint8_t bDeviceSubClass;
    std::uint8_t bDeviceProtocol;
    std::uint8_t bMaxPacketSize0;
    std::uint16_t idVendor;
    std::uint16_t idProduct;
    std::uint16_t bcdDevice;
    std::uint8_t iManufacturer;
    std::uint8_t iProduct;
    // The index of a string that a further request has to fetch, not the serial number itself;
    // zero means the device has none.
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};
#pragma pack(pop)
// The libraries fill or embed this structure themselves, so padding would shift its fields or let
// a library write past its end. Ten one-byte and four two-byte fields make 10 + 8 = 18.
static_assert(sizeof(DeviceDescriptor) == 18, "device descriptor layout");

}  // namespace

// An open device; closed when destroyed.
class DeviceHandle {
public:
    virtual ~DeviceHandle() = default;
    // A device-to-host control transfer into `buffer`: the count of bytes
    // received, or negative on failure (a time-out included).
    virtual int control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                           unsigned char* buffer, std::uint16_t length, unsigned int timeout_ms) = 0;
};

using DeviceFilter = std::function<bool(const DeviceDescriptor&)>;

// One call's freshly enumerated view of the devices.
class Session {
public:
    virtual ~Session() = default;
    // Opens the first device, in bus and device-list order, that `wanted`
    // accepts; the devices after it are not looked at. Null when no device is
    // accepted or the chosen one cannot be opened.
    virtual std::unique_ptr<DeviceHandle> open_first(const DeviceFilter& wanted) = 0;
};

// A USB access library loaded at run time, its functions bound.
class Library {
public:
    virtual ~Library() = default;
    // Null when the file does not load or lacks one of the functions.
    static std::unique_ptr<Library> load(Api api, const std::string& path);
    // Refreshes the library's view of the devices; null when that fails.
    virtual std::unique_ptr<Session> open_session() = 0;
};

namespace {

// Looks up one symbol and stores it as a pointer of the member's type. Nothing can check that the
// type fits the real function, so the declared signature and calling convention must be right.
// False for a missing symbol ends the && chain in bind_functions.
template <typename Function>
bool bind(const platform::SharedLibrary& library, const char* name, Function& function)
{
    function = reinterpret_cast<Function>(library.symbol(name));
    return function != nullptr;
}

// A loaded library with the functions of its kind bound; the library stays
// loaded as long as the functions may be called.
template <typename Functions>
class BoundLibrary : public Library {
public:
    BoundLibrary(std::unique_ptr<platform::SharedLibrary> library, const Functions& f)
        : library_(std::move(library)), f_(f)
    {
    }

private:
    std::unique_ptr<platform::SharedLibrary> library_;

protected:
    // Handles and sessions hold references to this member, not copies, so the library object has
    // to outlive them.
    const Functions f_;
};

// Null when the library lacks one of the functions of `Kind`.
template <typename Kind>
std::unique_ptr<Library> load_as(std::unique_ptr<platform::SharedLibrary> library)
{
    // Starts with null pointers and is filled symbol by symbol. A partly filled table never
    // reaches a library object, which is why the methods call through it without testing for null.
    typename Kind::Functions f{};
    if (!Kind::bind_functions(*library, f)) return nullptr;
    return std::make_unique<Kind>(std::move(library), f);
}

// ---------------------------------------------------------------- libusb 0.1

namespace libusb01 {

#ifdef _WIN32
// libusb-win32 packs its structures and gives names a fixed 512 bytes.
#pragma pack(push, 1)
constexpr std::size_t kNameLength = 512;
using Location = unsigned long;
#else
constexpr std::size_t kNameLength = PATH_MAX + 1;
using Location = std::uint32_t;
#endif

struct Bus;

// Mirrors usb_device of libusb 0.1, whose nodes live in the library's memory. The code here reads
// next and descriptor; the other fields keep those at the right offset and give the structure its
// full size, so none may be dropped or reordered.
struct Device {
    Device* next;
    Device* prev;
    char filename[kNameLength];
    Bus* bus;
    DeviceDescriptor descriptor;
    void* config;
    void* dev;
    std::uint8_t devnum;
    unsigned char num_children;
    Device** children;
};

struct Bus {
    Bus* next;
    Bus* prev;
    char dirname[kNameLength];
    Device* devices;
    Location location;
    Device* root_dev;
};

#ifdef _WIN32
#pragma pack(pop)
// Packed, the descriptor follows three pointers and the name: 3 * 8 + 512 = 536 on a 64-bit build,
// 3 * 4 + 512 = 524 on a 32-bit one.
static_assert(offsetof(Device, descriptor) == 3 * sizeof(void*) + kNameLength, "packed usb_device");
static_assert(offsetof(Bus, devices) == 2 * sizeof(void*) + kNameLength, "packed usb_bus");
#endif

#ifdef REDIVOVOD_CHECK_USB_LAYOUT
static_assert(offsetof(Device, next) == offsetof(struct ::usb_device, next), "usb_device layout");
static_assert(offsetof(Device, descriptor) == offsetof(struct ::usb_device, descriptor), "usb_device layout");
static_assert(offsetof(Device, children) == offsetof(struct ::usb_device, children), "usb_device layout");
static_assert(sizeof(Device) == sizeof(struct ::usb_device), "usb_device layout");
static_assert(offsetof(Bus, next) == offsetof(::usb_bus, next), "usb_bus layout");
static_assert(offsetof(Bus, devices) == offsetof(::usb_bus, devices), "usb_bus layout");
static_assert(sizeof(Bus) == sizeof(::usb_bus), "usb_bus layout");
static_assert(offsetof(DeviceDescriptor, idVendor) == offsetof(::usb_device_descriptor, idVendor), "descriptor");
static_assert(offsetof(DeviceDescriptor, idProduct) == offsetof(::usb_device_descriptor, idProduct), "descriptor");
static_assert(offsetof(DeviceDescriptor, iSerialNumber) == offsetof(::usb_device_descriptor, iSerialNumber),
              "descriptor");
#endif

using InitFn = void(REDIVOVOD_USB0_CALL*)();
using FindFn = int(REDIVOVOD_USB0_CALL*)();
using GetBussesFn = Bus*(REDIVOVOD_USB0_CALL*)();
using OpenFn = void*(REDIVOVOD_USB0_CALL*)(Device*);
using CloseFn = int(REDIVOVOD_USB0_CALL*)(void*);
using ControlMsgFn = int(REDIVOVOD_USB0_CALL*)(void*, int, int, int, int, char*, int, int);

struct Functions {
    InitFn init;
    FindFn find_busses;
    FindFn find_devices;
    GetBussesFn get_busses;
    OpenFn open;
    CloseFn close;
    ControlMsgFn control_msg;
};

class Handle : public DeviceHandle {
public:
    Handle(const Functions& f, void* handle) : f_(f), handle_(handle) {}
    ~Handle() override { f_.close(handle_); }

    int control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   unsigned char* buffer, std::uint16_t length, unsigned int timeout_ms) override
    {
        // usb_control_msg takes a plain char pointer and an int time-out, hence the casts. Its
        // result is already a byte count or a negative error, as control_in promises.
        return f_.control_msg(handle_, request_type, request, value, index, reinterpret_cast<char*>(buffer), length,
                              static_cast<int>(timeout_ms));
    }

private:
    const Functions& f_;
    void* handle_;
};

class LibrarySession : public Session {
public:
    explicit LibrarySession(const Functions& f) : f_(f) {}

    std::unique_ptr<DeviceHandle> open_first(const DeviceFilter& wanted) override
    {
        // Walks the library's own bus list, built by the find calls in open_session, and the
        // devices of one bus after another. The nodes belong to the library and are not freed
        // here.
        for (Bus* bus = f_.get_busses(); bus; bus = bus->next) {
            for (Device* device = bus->devices; device; device = device->next) {
                if (!wanted(device->descriptor)) continue;
                void* handle = f_.open(device);
                if (!handle) return nullptr;
                return std::make_unique<Handle>(f_, handle);
            }
        }
        return nullptr;
    }

private:
    const Functions& f_;
};

class Library01 : public BoundLibrary<Functions> {
public:
    using Functions = libusb01::Functions;

    Library01(std::unique_ptr<platform::SharedLibrary> library, const Functions& f)
        : BoundLibrary(std::move(library), f)
    {
        // libusb 0.1 must be initialised before its other functions are used. Doing it in the
        // constructor ties it to the load, and by then the function table is known to be complete.
        f_.init();
    }

    static bool bind_functions(const platform::SharedLibrary& library, Functions& f)
    {
        return bind(library, "usb_init", f.init) && bind(library, "usb_find_busses", f.find_busses) &&
               bind(library, "usb_find_devices", f.find_devices) && bind(library, "usb_get_busses", f.get_busses) &&
               bind(library, "usb_open", f.open) && bind(library, "usb_close", f.close) &&
               bind(library, "usb_control_msg", f.control_msg);
    }

    std::unique_ptr<Session> open_session() override
    {
        // Buses come first, because usb_find_devices searches the buses that usb_find_busses has
        // recorded. Both return the number of changes since the last call, so 0 means nothing new
        // and passes; a negative value is a failure.
        if (f_.find_busses() < 0) return nullptr;
        if (f_.find_devices() < 0) return nullptr;
        return std::make_unique<LibrarySession>(f_);
    }
};

}  // namespace libusb01

// ---------------------------------------------------------------- libusb 1.0

namespace libusb1 {

#ifdef REDIVOVOD_CHECK_USB_LAYOUT
static_assert(sizeof(DeviceDescriptor) == sizeof(::libusb_device_descriptor), "libusb_device_descriptor layout");
static_assert(offsetof(DeviceDescriptor, idVendor) == offsetof(::libusb_device_descriptor, idVendor), "descriptor");
static_assert(offsetof(DeviceDescriptor, iSerialNumber) == offsetof(::libusb_device_descriptor, iSerialNumber),
              "descriptor");
#endif

using InitFn = int(REDIVOVOD_USB1_CALL*)(void** context);
using ExitFn = void(REDIVOVOD_USB1_CALL*)(void* context);
using GetDeviceListFn = std::ptrdiff_t(REDIVOVOD_USB1_CALL*)(void* context, void*** list);
using FreeDeviceListFn = void(REDIVOVOD_USB1_CALL*)(void** list, int unref_devices);
using GetDeviceDescriptorFn = int(REDIVOVOD_USB1_CALL*)(void* device, DeviceDescriptor* descriptor);
using OpenFn = int(REDIVOVOD_USB1_CALL*)(void* device, void** handle);
using CloseFn = void(REDIVOVOD_USB1_CALL*)(void* handle);
using ControlTransferFn = int(REDIVOVOD_USB1_CALL*)(void* handle, std::uint8_t request_type, std::uint8_t request,
                                                    std::uint16_t value, std::uint16_t index, unsigned char* data,
                                                    std::uint16_t length, unsigned int timeout);

struct Functions {
    InitFn init;
    ExitFn exit;
    GetDeviceListFn get_device_list;
    FreeDeviceListFn free_device_list;
    GetDeviceDescriptorFn get_device_descriptor;
    OpenFn open;
    CloseFn close;
    ControlTransferFn control_transfer;
};

// Owns a handle from libusb_open. The context it was opened in must still exist when the
// destructor closes it, so the handle has to go before its session.
class Handle : public DeviceHandle {
public:
    Handle(const Functions& f, void* handle) : f_(f), handle_(handle) {}
    ~Handle() override { f_.close(handle_); }

    int control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   unsigned char* buffer, std::uint16_t length, unsigned int timeout_ms) override
    {
        return f_.control_transfer(handle_, request_type, request, value, index, buffer, length, timeout_ms);
    }

private:
    const Functions& f_;
    void* handle_;
};

// Owns a context and its device list for one call.
class LibrarySession : public Session {
public:
    LibrarySession(const Functions& f, void* context, void** list) : f_(f), context_(context), list_(list) {}
    ~LibrarySession() override
    {
        // The list goes first, because its devices belong to the context that exit tears down. The
        // argument 1 also drops the list's reference on each device; an open handle holds a
        // reference of its own.
        f_.free_device_list(list_, 1);
        f_.exit(context_);
    }

    std::unique_ptr<DeviceHandle> open_first(const DeviceFilter& wanted) override
    {
        // libusb ends the list with a null entry, so the count need not be kept. A list without
        // devices consists of that entry alone and leads to the null return.
        for (void** device = list_; *device; ++device) {
            DeviceDescriptor descriptor{};
            if (f_.get_device_descriptor(*device, &descriptor) != 0) continue;
            if (!wanted(descriptor)) continue;
            void* handle = nullptr;
            if (f_.open(*device, &handle) != 0 || !handle) return nullptr;
            return std::make_unique<Handle>(f_, handle);
        }
        return nullptr;
    }

private:
    const Functions& f_;
    void* context_;
    void** list_;
};

class Library1 : public BoundLibrary<Functions> {
public:
    using Functions = libusb1::Functions;
    using BoundLibrary::BoundLibrary;

    static bool bind_functions(const platform::SharedLibrary& library, Functions& f)
    {
        return bind(library, "libusb_init", f.init) && bind(library, "libusb_exit", f.exit) &&
               bind(library, "libusb_get_device_list", f.get_device_list) &&
               bind(library, "libusb_free_device_list", f.free_device_list) &&
               bind(library, "libusb_get_device_descriptor", f.get_device_descriptor) &&
               bind(library, "libusb_open", f.open) && bind(library, "libusb_close", f.close) &&
               bind(library, "libusb_control_transfer", f.control_transfer);
    }

    std::unique_ptr<Session> open_session() override
    {
        // Each session gets a context of its own instead of the library's shared default one, so
        // exit ends nothing but this session's state.
        void* context = nullptr;
        if (f_.init(&context) != 0) return nullptr;
        void** list = nullptr;
        if (f_.get_device_list(context, &list) < 0 || !list) {
            f_.exit(context);
            return nullptr;
        }
        return std::make_unique<LibrarySession>(f_, context, list);
    }
};

}  // namespace libusb1

// ---------------------------------------------------------------- OpenUSB

namespace openusb {

using LibHandle = std::uint64_t;
using BusId = std::uint64_t;
using DevId = std::uint64_t;
using DevHandle = std::uint64_t;

struct RequestResult {
    std::int32_t status;
    std::uint32_t transferred_bytes;
};

// Passed to the library by address, so the order and width of the fields are part of its binary
// interface. The setup part takes 6 bytes, and natural alignment puts payload at offset 8 on
// 32-bit and 64-bit builds alike.
struct ControlRequest {
    struct Setup {
        std::uint8_t bmRequestType;
        std::uint8_t bRequest;
        std::uint16_t wValue;
        std::uint16_t wIndex;
    } setup;
    std::uint8_t* payload;
    std::uint32_t length;
    std::uint32_t timeout;
    std::uint32_t flags;
    RequestResult result;
    ControlRequest* next;
};

constexpr int kInitDefault = 0;

using InitFn = std::int32_t(REDIVOVOD_USB0_CALL*)(std::uint32_t flags, LibHandle* handle);
using FiniFn = void(REDIVOVOD_USB0_CALL*)(LibHandle handle);
using GetBusIdListFn = std::int32_t(REDIVOVOD_USB0_CALL*)(LibHandle handle, BusId** busids, std::uint32_t* count);
using FreeBusIdListFn = void(REDIVOVOD_USB0_CALL*)(BusId* busids);
using GetDevIdsByBusFn = std::int32_t(REDIVOVOD_USB0_CALL*)(LibHandle handle, BusId busid, DevId** devids,
                                                            std::uint32_t* count);
using FreeDevIdListFn = void(REDIVOVOD_USB0_CALL*)(DevId* devids);
using ParseDeviceDescFn = std::int32_t(REDIVOVOD_USB0_CALL*)(LibHandle handle, DevId devid, std::uint8_t* buffer,
                                                             std::uint16_t length, DeviceDescriptor* descriptor);
using OpenDeviceFn = std::int32_t(REDIVOVOD_USB0_CALL*)(LibHandle handle, DevId devid, int flags, DevHandle* device);
using CloseDeviceFn = std::int32_t(REDIVOVOD_USB0_CALL*)(DevHandle device);
using CtrlXferFn = std::int32_t(REDIVOVOD_USB0_CALL*)(DevHandle device, std::uint8_t interface_number,
                                                      std::uint8_t endpoint, ControlRequest* request);

struct Functions {
    InitFn init;
    FiniFn fini;
    GetBusIdListFn get_busid_list;
    FreeBusIdListFn free_busid_list;
    GetDevIdsByBusFn get_devids_by_bus;
    FreeDevIdListFn free_devid_list;
    ParseDeviceDescFn parse_device_desc;
    OpenDeviceFn open_device;
    CloseDeviceFn close_device;
    CtrlXferFn ctrl_xfer;
};

// Owns an open device. OpenUSB handles are plain numbers, so there is no null to test for; the
// status of open_device alone tells whether one is valid.
class Handle : public DeviceHandle {
public:
    Handle(const Functions& f, DevHandle handle) : f_(f), handle_(handle) {}
    ~Handle() override { f_.close_device(handle_); }

    int control_in(std::uint8_t request_type, std::uint8_t request, std::uint16_t value, std::uint16_t index,
                   unsigned char* buffer, std::uint16_t length, unsigned int timeout_ms) override
    {
        // Zeroed first, so flags and next stay 0 and the request stands alone instead of heading a
        // chain.
        ControlRequest r{};
        r.setup.bmRequestType = request_type;
        r.setup.bRequest = request;
        r.setup.wValue = value;
        r.setup.wIndex = index;
        r.payload = buffer;
        r.length = length;
        r.timeout = timeout_ms;
        // Endpoint 0 of interface 0: the default control pipe.
        if (f_.ctrl_xfer(handle_, 0, 0, &r) != 0 || r.result.status != 0) return -1;
        // Capped at the requested length, so the decoders do not index past the buffer: a reported
        // 300 for a requested 254 gives 254.
        return static_cast<int>(std::min<std::uint32_t>(r.result.transferred_bytes, length));
    }

private:
    const Functions& f_;
    DevHandle handle_;
};

class LibrarySession : public Session {
public:
    LibrarySession(const Functions& f, LibHandle handle, BusId* busids, std::uint32_t bus_count)
        : f_(f), handle_(handle), busids_(busids), bus_count_(bus_count)
    {
    }
    ~LibrarySession() override
    {
        // Undoes open_session in reverse: the id list is given back while the library handle is
        // still valid.
        f_.free_busid_list(busids_);
        f_.fini(handle_);
    }

    std::unique_ptr<DeviceHandle> open_first(const DeviceFilter& wanted) override
    {
        for (std::uint32_t b = 0; b < bus_count_; ++b) {
            DevId* devids = nullptr;
            std::uint32_t count = 0;
            // A bus without devices answers with an error of its own.
            if (f_.get_devids_by_bus(handle_, busids_[b], &devids, &count) != 0 || !devids) continue;
            std::optional<DevId> chosen;
            for (std::uint32_t d = 0; d < count; ++d) {
                DeviceDescriptor descriptor{};
                if (f_.parse_device_desc(handle_, devids[d], nullptr, 0, &descriptor) != 0) continue;
                if (wanted(descriptor)) {
                    chosen = devids[d];
                    break;
                }
            }
            // The inner loop breaks instead of opening the device at once, so this one call frees
            // the list whether or not a device matched. The chosen id was copied by value and
            // stays usable afterwards.
            f_.free_devid_list(devids);
            if (!chosen) continue;
            DevHandle device = 0;
            if (f_.open_device(handle_, *chosen, kInitDefault, &device) != 0) return nullptr;
            return std::make_unique<Handle>(f_, device);
        }
        return nullptr;
    }

private:
    const Functions& f_;
    LibHandle handle_;
    BusId* busids_;
    std::uint32_t bus_count_;
};

class LibraryOpenUsb : public BoundLibrary<Functions> {
public:
    using Functions = openusb::Functions;
    using BoundLibrary::BoundLibrary;

    static bool bind_functions(const platform::SharedLibrary& library, Functions& f)
    {
        return bind(library, "openusb_init", f.init) && bind(library, "openusb_fini", f.fini) &&
               bind(library, "openusb_get_busid_list", f.get_busid_list) &&
               bind(library, "openusb_free_busid_list", f.free_busid_list) &&
               bind(library, "openusb_get_devids_by_bus", f.get_devids_by_bus) &&
               bind(library, "openusb_free_devid_list", f.free_devid_list) &&
               bind(library, "openusb_parse_device_desc", f.parse_device_desc) &&
               bind(library, "openusb_open_device", f.open_device) &&
               bind(library, "openusb_close_device", f.close_device) && bind(library, "openusb_ctrl_xfer", f.ctrl_xfer);
    }

    std::unique_ptr<Session> open_session() override
    {
        LibHandle handle = 0;
        if (f_.init(0, &handle) != 0) return nullptr;
        BusId* busids = nullptr;
        std::uint32_t count = 0;
        // No session has taken over the handle yet, so a failure here has to finish it.
        if (f_.get_busid_list(handle, &busids, &count) != 0 || !busids) {
            f_.fini(handle);
            return nullptr;
        }
        return std::make_unique<LibrarySession>(f_, handle, busids, count);
    }
};

}  // namespace openusb

// ---------------------------------------------------------------- the serial

// The first language id of a string descriptor 0 reply, if the list is valid.
std::optional<std::uint16_t> first_language(const unsigned char* reply, int count)
{
    // Catches the negative count of a failed transfer as well. A usable reply has a two-byte
    // header and at least one two-byte id.
    if (count < 4) return std::nullopt;
    const int length = reply[0];
    if (length < 4 || length % 2 != 0) return std::nullopt;
    // Ids lie below the descriptor length and within the reply.
    if (std::min(length, count) < 4) return std::nullopt;
    // Ids are sent low byte first: the reply 04 03 09 04 gives 0x09 | 0x04 << 8 = 0x0409.
    return static_cast<std::uint16_t>(reply[2] | reply[3] << 8);
}

// Checks that surrogates come in pairs, high half before low half. D83D DE00 passes; D83D at the
// end, or DE00 without a high half before it, fails the whole text.
bool is_well_formed(const std::u16string& units)
{
    for (std::size_t i = 0; i < units.size(); ++i) {
        const char16_t unit = units[i];
        if (unit >= 0xD800 && unit <= 0xDBFF) {
            if (i + 1 >= units.size() || units[i + 1] < 0xDC00 || units[i + 1] > 0xDFFF) return false;
            // Steps over the low half just checked; the next round would take it for a stray one.
            ++i;
        } else if (unit >= 0xDC00 && unit <= 0xDFFF) {
            return false;
        }
    }
    return true;
}

// The text of a string descriptor reply; empty when it does not decode.
QString decode_string(const unsigned char* reply, int count)
{
    if (count < 2) return {};
    const int end = std::min(reply[0] & ~1, count);
    if (end <= 2) return {};
    if ((end - 2) % 2 != 0) return {};
    std::u16string units;
    for (int i = 2; i < end; i += 2) units.push_back(static_cast<char16_t>(reply[i] | reply[i + 1] << 8));
    if (!is_well_formed(units)) return {};
    // The units as they are: fromUtf16 would drop a leading U+FEFF and byte-swap after a U+FFFE.
    return QString(reinterpret_cast<const QChar*>(units.data()), static_cast<int>(units.size()));
}

// Asks twice: string 0 lists the languages of the device, then the serial string is requested in
// the first of them. Without a valid list the result is empty and the second request is not sent.
QString read_serial_number(Library& library)
{
    std::unique_ptr<Session> session = library.open_session();
    if (!session) return {};
    // Set by the filter when it accepts a device. As open_first stops at that device, the index
    // belongs to the one opened.
    std::uint8_t serial_index = 0;
    // The place after session matters: locals are destroyed in reverse order, so the device is
    // closed before the session ends its context.
    const std::unique_ptr<DeviceHandle> device = session->open_first([&](const DeviceDescriptor& d) {
        if (d.idVendor != kVendorId || d.idProduct != kProductId || d.iSerialNumber == 0) return false;
        serial_index = d.iSerialNumber;
        return true;
    });
    if (!device) return {};

    unsigned char buffer[kBufferLength] = {};
    int count = device->control_in(kRequestTypeIn, kGetDescriptor, kStringDescriptor, 0, buffer, kBufferLength,
                                   kTimeoutMs);
    const std::optional<std::uint16_t> language = first_language(buffer, count);
    if (!language) return {};

    // The buffer may still hold bytes of the first reply, which is why decode_string goes by the
    // new count.
    count = device->control_in(kRequestTypeIn, kGetDescriptor, kStringDescriptor | serial_index, *language, buffer,
                               kBufferLength, kTimeoutMs);
    return decode_string(buffer, count);
}

std::unique_ptr<Library> load_fallback(const LibraryNames& names, const LibraryNames::Kind& kind)
{
    for (const std::string& name : kind.names) {
        const std::string file = name + names.suffix;
        if (!names.search_path) {
            if (std::unique_ptr<Library> library = Library::load(kind.api, file)) return library;
            continue;
        }
        // A file that is found but does not load, or lacks a function, gives null here without a
        // look at the remaining names; the caller then moves on to the next kind.
        if (const std::optional<std::string> path = platform::find_in_path_folders(file))
            return Library::load(kind.api, *path);
    }
    return nullptr;
}

}  // namespace

// Loads the file, then lets the matching adapter bind its functions. If one is missing, load_as
// destroys the library object it was given and returns null.
std::unique_ptr<Library> Library::load(Api api, const std::string& path)
{
    std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::load(path);
    if (!library) return nullptr;
    switch (api) {
    case Api::Libusb01:
        return load_as<libusb01::Library01>(std::move(library));
    case Api::Libusb1:
        return load_as<libusb1::Library1>(std::move(library));
    case Api::OpenUsb:
        return load_as<openusb::LibraryOpenUsb>(std::move(library));
    }
    return nullptr;
}

LibraryNames default_library_names()
{
    LibraryNames names;
    names.first_choice = platform::kUsbLibraryFirstChoice;
    // Listed in the order in which Access tries them.
    names.fallbacks = {
        {Api::Libusb1, {std::begin(platform::kUsbFallbackLibusb1), std::end(platform::kUsbFallbackLibusb1)}},
        {Api::OpenUsb, {std::begin(platform::kUsbFallbackOpenusb), std::end(platform::kUsbFallbackOpenusb)}},
        {Api::Libusb01, {std::begin(platform::kUsbFallbackLibusb01), std::end(platform::kUsbFallbackLibusb01)}},
    };
    names.suffix = platform::kUsbFallbackSuffix;
    names.search_path = platform::kUsbFallbackSearchPath;
    return names;
}

Access::Access(LibraryNames names) : names_(std::move(names)) {}

// Defined here, where Library is a complete type: the header merely declares it, and unique_ptr
// needs the full class to delete it.
Access::~Access() = default;

QString Access::read_serial_number()
{
    // Held for the whole read, transfers included, so calls from several threads queue up and one
    // at a time loads and uses the first-choice library.
    const std::lock_guard<std::mutex> lock(mutex_);
    if (!first_choice_) first_choice_ = Library::load(Api::Libusb01, names_.first_choice);
    // A loaded first choice settles the matter: its empty answer, say for a device that is not
    // plugged in, is returned without asking the fall-backs.
    if (first_choice_) return usb::read_serial_number(*first_choice_);
    for (const LibraryNames::Kind& kind : names_.fallbacks) {
        // The first fall-back that loads settles it in the same way. The text is computed before
        // the library leaves its scope, so the library object outlives the session and handle that
        // use it.
        if (std::unique_ptr<Library> library = load_fallback(names_, kind)) return usb::read_serial_number(*library);
    }
    return {};
}

}  // namespace usb
