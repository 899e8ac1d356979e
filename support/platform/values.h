#pragma once

// Values that differ between the Windows and the Linux build. Everything
// platform-specific that is a plain constant lives here and nowhere else.
namespace platform {

#ifdef _WIN32
inline constexpr char kPathListSeparator = ';';
inline constexpr const char* kExecutableSuffix = ".exe";
inline constexpr const char* kNullDevice = "NUL";
#else
inline constexpr char kPathListSeparator = ':';
inline constexpr const char* kExecutableSuffix = "";
inline constexpr const char* kNullDevice = "/dev/null";
#endif

}  // namespace platform

namespace platform {

// Image name of the adb program, compared with lower-cased process image names.
#ifdef _WIN32
inline constexpr const char* kAdbImageName = "adb.exe";
#else
inline constexpr const char* kAdbImageName = "adb";
#endif

// First-choice USB access library (libusb 0.1 programming interface).
#ifdef _WIN32
inline constexpr const char* kUsbLibraryFirstChoice = "C:\\Windows\\System32\\libusb0.dll";
#else
inline constexpr const char* kUsbLibraryFirstChoice = "libusb-0.1.so.4";
#endif

// USB access libraries tried when the first choice cannot be loaded, one list
// of candidate names per programming interface, tried in this order: libusb
// 1.0, OpenUSB, libusb 0.1. On Windows each name plus kUsbFallbackSuffix is
// looked for in the PATH folders; on Linux the names are sonames for the
// dynamic linker.
#ifdef _WIN32
inline constexpr bool kUsbFallbackSearchPath = true;
inline constexpr const char* kUsbFallbackSuffix = ".dll";
inline constexpr const char* kUsbFallbackLibusb1[] = {"usb-1.0", "libusb-1.0", "usb"};
inline constexpr const char* kUsbFallbackOpenusb[] = {"openusb"};
inline constexpr const char* kUsbFallbackLibusb01[] = {"usb-0.1", "usb", "libusb0"};
#else
inline constexpr bool kUsbFallbackSearchPath = false;
inline constexpr const char* kUsbFallbackSuffix = "";
inline constexpr const char* kUsbFallbackLibusb1[] = {"libusb-1.0.so.0"};
inline constexpr const char* kUsbFallbackOpenusb[] = {"libopenusb.so.0"};
inline constexpr const char* kUsbFallbackLibusb01[] = {"libusb-0.1.so.4"};
#endif

}  // namespace platform
