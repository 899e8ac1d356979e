#pragma once

#include <QString>

#include <memory>
#include <mutex>
#include <string>
#include <vector>

namespace usb {

// The programming interfaces a USB access library may offer.
enum class Api { Libusb01, Libusb1, OpenUsb };

class Library;

// Where the USB access libraries are looked for.
struct LibraryNames {
    struct Kind {
        Api api;
        std::vector<std::string> names;
    };

    // A libusb 0.1 library, by path or soname.
    std::string first_choice;
    // Tried kind by kind when the first choice does not load.
    std::vector<Kind> fallbacks;
    // Appended to each fall-back name.
    std::string suffix;
    // True: each fall-back name is looked for in the PATH folders, and the
    // first file found decides for its kind. False: the names go to the
    // loader as they are, and the first that loads serves.
    bool search_path = false;
};

// The libraries of this platform.
LibraryNames default_library_names();

// The USB access state of a process: the first-choice library stays loaded
// from its first successful load on (with usb_init called then, once); a
// failed load is tried again at the next call, and meanwhile a fall-back
// library serves that call only.
class Access {
public:
    explicit Access(LibraryNames names);
    ~Access();

    Access(const Access&) = delete;
    Access& operator=(const Access&) = delete;

    // The serial-number string of the first device with vendor id 0x1B8E,
    // product id 0xC004 and a serial-number string index, or the empty text.
    QString read_serial_number();

private:
    LibraryNames names_;
    std::mutex mutex_;
    std::unique_ptr<Library> first_choice_;
};

}  // namespace usb
