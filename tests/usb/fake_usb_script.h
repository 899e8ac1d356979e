#pragma once
// The scripted bus of the fake USB access libraries. Each fake includes this
// once, so every fake keeps its own state.
//
// A script is a list of commands, one per line or separated by ';':
//   bus                        start a new bus
//   dev VID PID ISERIAL        a device on the current bus (ids in hex)
//   openfail N                 device N (counted over all buses) cannot be opened
//   reply N VALUE INDEX HEX    device N answers GET_DESCRIPTOR(VALUE, INDEX) with
//                              the bytes HEX ("-" for none)
//   fail N VALUE INDEX CODE    that request fails with CODE
//   find_busses CODE, find_devices CODE, init CODE, list CODE
//                              result of the enumeration calls
// Every call is recorded in the log, one line each.

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <map>
#include <sstream>
#include <string>
#include <utility>
#include <vector>

#ifdef _WIN32
#define FAKE_EXPORT extern "C" __declspec(dllexport)
#else
#define FAKE_EXPORT extern "C" __attribute__((visibility("default")))
#endif

namespace {

// The standard USB device descriptor, as every interface hands it out.
struct FakeDeviceDescriptor {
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
    std::uint8_t iSerialNumber;
    std::uint8_t bNumConfigurations;
};

struct FakeReply {
    int code = 0;
    std::vector<unsigned char> bytes;
};

struct FakeDevice {
    std::uint16_t vendor = 0;
    std::uint16_t product = 0;
    std::uint8_t serial_index = 0;
    bool open_fails = false;
    std::map<std::pair<int, int>, FakeReply> replies;
};

struct FakeState {
    std::vector<std::vector<int>> buses;  // device numbers per bus
    std::vector<FakeDevice> devices;
    int find_busses = 0;
    int find_devices = 0;
    int init = 0;
    int list = 0;
    std::string log;
};

FakeState& fake_state()
{
    static FakeState state;
    return state;
}

void fake_log(const std::string& line)
{
    fake_state().log += line + "\n";
}

std::vector<unsigned char> fake_hex_bytes(const std::string& hex)
{
    std::vector<unsigned char> bytes;
    if (hex == "-") return bytes;
    for (std::size_t i = 0; i + 1 < hex.size(); i += 2)
        bytes.push_back(static_cast<unsigned char>(std::stoi(hex.substr(i, 2), nullptr, 16)));
    return bytes;
}

// Called after the state has been replaced, to rebuild what a fake hands out.
void fake_rebuild();

void fake_configure(const char* script)
{
    FakeState state;
    std::string text(script ? script : "");
    for (char& c : text)
        if (c == ';') c = '\n';
    std::istringstream lines(text);
    std::string line;
    while (std::getline(lines, line)) {
        std::istringstream words(line);
        std::string command;
        if (!(words >> command)) continue;
        if (command == "bus") {
            state.buses.emplace_back();
        } else if (command == "dev") {
            std::string vendor, product;
            int serial = 0;
            words >> vendor >> product >> serial;
            if (state.buses.empty()) state.buses.emplace_back();
            FakeDevice device;
            device.vendor = static_cast<std::uint16_t>(std::stoi(vendor, nullptr, 16));
            device.product = static_cast<std::uint16_t>(std::stoi(product, nullptr, 16));
            device.serial_index = static_cast<std::uint8_t>(serial);
            state.buses.back().push_back(static_cast<int>(state.devices.size()));
            state.devices.push_back(device);
        } else if (command == "openfail") {
            std::size_t n = 0;
            words >> n;
            state.devices.at(n).open_fails = true;
        } else if (command == "reply" || command == "fail") {
            std::size_t n = 0;
            std::string value, index, data;
            words >> n >> value >> index >> data;
            FakeReply reply;
            if (command == "reply")
                reply.bytes = fake_hex_bytes(data);
            else
                reply.code = std::stoi(data);
            state.devices.at(n).replies[{std::stoi(value, nullptr, 16), std::stoi(index, nullptr, 16)}] = reply;
        } else {
            int code = 0;
            words >> code;
            if (command == "find_busses") state.find_busses = code;
            if (command == "find_devices") state.find_devices = code;
            if (command == "init") state.init = code;
            if (command == "list") state.list = code;
        }
    }
    fake_state() = state;
    fake_rebuild();
}

// The descriptor fields of device `n`, in whichever structure a fake hands out.
template <typename Descriptor>
void fake_fill_descriptor(std::size_t n, Descriptor& descriptor)
{
    const FakeDevice& device = fake_state().devices.at(n);
    descriptor.bLength = 18;
    descriptor.bDescriptorType = 1;
    descriptor.idVendor = device.vendor;
    descriptor.idProduct = device.product;
    descriptor.iSerialNumber = device.serial_index;
}

// One control transfer on device `n`, recorded in the log.
int fake_transfer(int n, int request_type, int request, int value, int index, unsigned char* data, int length,
                  unsigned int timeout)
{
    char line[96];
    std::snprintf(line, sizeof line, "ctrl %d %02x %02x %04x %04x %d %u", n, request_type, request, value, index,
                  length, timeout);
    fake_log(line);
    const FakeDevice& device = fake_state().devices.at(static_cast<std::size_t>(n));
    const auto found = device.replies.find({value, index});
    if (found == device.replies.end()) return -1;
    if (found->second.code < 0) return found->second.code;
    const std::vector<unsigned char>& bytes = found->second.bytes;
    const int count = std::min(length, static_cast<int>(bytes.size()));
    if (count > 0) std::memcpy(data, bytes.data(), static_cast<std::size_t>(count));
    return count;
}

// A long-running program can be rescripted while it runs: the bus is read
// anew from the file FAKE_USB_SCRIPT_FILE names (none when it is missing)
// at every enumeration.
[[maybe_unused]] void fake_reload_from_file()
{
    const char* path = std::getenv("FAKE_USB_SCRIPT_FILE");
    if (!path) return;
    std::string script;
    if (std::FILE* file = std::fopen(path, "rb")) {
        char buffer[4096];
        size_t n;
        while ((n = std::fread(buffer, 1, sizeof buffer, file)) > 0) script.append(buffer, n);
        std::fclose(file);
    }
    fake_configure(script.c_str());
}

// Lets a child process be scripted through its environment.
[[maybe_unused]] const bool fake_scripted_from_environment = [] {
    if (const char* script = std::getenv("FAKE_USB_SCRIPT")) fake_configure(script);
    return true;
}();

}  // namespace

FAKE_EXPORT void fake_usb_configure(const char* script)
{
    fake_configure(script);
}

FAKE_EXPORT const char* fake_usb_log()
{
    return fake_state().log.c_str();
}
