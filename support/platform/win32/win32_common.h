#pragma once

// Windows values and small helpers shared by the Windows back end. Every
// Windows constant that the back end relies on is named here.
#include <windows.h>

#include <string>
#include <system_error>

namespace platform::win32 {

// Whole-file lock: the range starts at offset 0 (from a zeroed OVERLAPPED)
// and its length has the low word 0 and this high word, so it reaches far
// beyond any real file end.
inline constexpr DWORD kLockLengthLow = 0;
inline constexpr DWORD kLockLengthHigh = 0xFFFF0000;

// Per-user start-at-log-on entries.
inline constexpr const wchar_t* kRunKey = L"Software\\Microsoft\\Windows\\CurrentVersion\\Run";

// Longest resolved executable path the program folder accepts.
inline constexpr DWORD kMaxResolvedPathLength = 256;

// Temporary folders tried after TMPDIR, TEMP, TMP, the system's temporary
// path and %SYSTEMROOT%\Temp.
inline constexpr const wchar_t* kFixedTempFolders[] = {L"C:\\TEMP", L"C:\\TMP", L"\\TEMP", L"\\TMP"};

// Process rights: reading the creation time, and ending the process.
inline constexpr DWORD kQueryRights = PROCESS_QUERY_LIMITED_INFORMATION;
inline constexpr DWORD kTerminateRights = PROCESS_QUERY_LIMITED_INFORMATION | PROCESS_TERMINATE;
inline constexpr UINT kTerminateExitCode = 1;

inline std::system_error last_error(const std::string& what, DWORD code = GetLastError())
{
    return std::system_error(static_cast<int>(code), std::system_category(), what);
}

// UTF-8 <-> UTF-16. Invalid input throws std::system_error.
inline std::wstring widen(const std::string& text)
{
    if (text.empty()) return {};
    int n = MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0);
    if (n <= 0) throw last_error("text is not UTF-8");
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, MB_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n);
    return out;
}

inline std::string narrow(const std::wstring& text)
{
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), nullptr, 0,
                                nullptr, nullptr);
    if (n <= 0) throw last_error("text is not UTF-16");
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, WC_ERR_INVALID_CHARS, text.data(), static_cast<int>(text.size()), out.data(), n,
                        nullptr, nullptr);
    return out;
}

// Like narrow, but an unpaired surrogate becomes U+FFFD instead of an error:
// for names the system hands out, which need not be valid UTF-16.
inline std::string narrow_replacing(const std::wstring& text)
{
    if (text.empty()) return {};
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    if (n <= 0) return {};
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

// Closes a kernel handle when it goes out of scope.
class Handle {
public:
    explicit Handle(HANDLE h = nullptr) : h_(h) {}
    ~Handle() { reset(); }
    Handle(const Handle&) = delete;
    Handle& operator=(const Handle&) = delete;
    bool valid() const { return h_ != nullptr && h_ != INVALID_HANDLE_VALUE; }
    HANDLE get() const { return h_; }
    void reset(HANDLE h = nullptr)
    {
        if (valid()) CloseHandle(h_);
        h_ = h;
    }

private:
    HANDLE h_;
};

// Runs a Win32 call that fills a wide-character buffer and returns the
// length written, or the size it needs when the buffer is too small, or 0 on
// failure (then the result is empty and GetLastError() tells why).
template <typename Call>
std::wstring wide_buffer_call(Call call, DWORD first_size = MAX_PATH)
{
    std::wstring buf(first_size, L'\0');
    for (;;) {
        DWORD n = call(buf.data(), static_cast<DWORD>(buf.size()));
        if (n == 0) return {};
        if (n < buf.size()) {
            buf.resize(n);
            return buf;
        }
        // Some calls report the size they need, others only that it was too small.
        buf.resize(n >= buf.size() * 2 ? n + 1 : buf.size() * 2);
    }
}

}  // namespace platform::win32
