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

}  // namespace platform
