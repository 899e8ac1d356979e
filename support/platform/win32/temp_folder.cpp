/*
 * Chooses a folder for temporary files by trying, not by reading permissions. An ordered list is
 * built from the environment, the system's answer, fixed folders and the current directory, and
 * the first folder in which a probe file can be created wins. Nothing is remembered, so each call
 * to temp_folder probes again.
 */
#include "support/platform/temp_folder.h"

#include "support/platform/win32/win32_common.h"

#include <atomic>
#include <cstdlib>
#include <stdexcept>

namespace platform {

namespace {

std::wstring without_trailing_separator(std::wstring folder)
{
    // "C:\Temp\" becomes "C:\Temp", but "C:\" keeps its backslash, because "C:" alone means the
    // current folder of that drive. A lone "\" stays too.
    while (folder.size() > 1 && (folder.back() == L'\\' || folder.back() == L'/')
           && folder[folder.size() - 2] != L':')
        folder.pop_back();
    return folder;
}

// True when a new file can be made in `folder`; the probe file is gone again
// when this returns.
bool accepts_new_file(const std::wstring& folder)
{
    // Shared by all calls, so threads probing at once get different names; the process id
    // separates them from other processes.
    static std::atomic<unsigned> counter{0};
    const wchar_t* separator = folder.empty() || folder.back() == L'\\' || folder.back() == L'/' ? L"" : L"\\";
    for (int attempt = 0; attempt < 100; ++attempt) {
        std::wstring probe = folder + separator + L"~redivovod-" + std::to_wstring(GetCurrentProcessId()) + L"-"
                             + std::to_wstring(++counter) + L".tmp";
        // CREATE_NEW refuses to touch an existing file, and closing the handle deletes the probe.
        HANDLE h = CreateFileW(probe.c_str(), GENERIC_WRITE, 0, nullptr, CREATE_NEW,
                               FILE_ATTRIBUTE_TEMPORARY | FILE_FLAG_DELETE_ON_CLOSE, nullptr);
        if (h != INVALID_HANDLE_VALUE) {
            CloseHandle(h);
            return true;
        }
        // Only a name already taken is worth another number; any other error means the folder
        // cannot be used.
        if (GetLastError() != ERROR_FILE_EXISTS && GetLastError() != ERROR_ALREADY_EXISTS) return false;
    }
    return false;
}

}  // namespace

std::vector<std::string> temp_folder_candidates()
{
    std::vector<std::wstring> wide;
    // Order is priority: TMPDIR beats TEMP, which beats TMP. Unset and empty variables are
    // skipped.
    for (const wchar_t* name : {L"TMPDIR", L"TEMP", L"TMP"}) {
        const wchar_t* value = _wgetenv(name);
        if (value != nullptr && *value != L'\0') wide.emplace_back(value);
    }
    std::wstring system_temp =
        win32::wide_buffer_call([](wchar_t* buf, DWORD size) { return GetTempPathW(size, buf); });
    if (!system_temp.empty()) wide.push_back(without_trailing_separator(system_temp));
    const wchar_t* system_root = _wgetenv(L"SYSTEMROOT");
    if (system_root != nullptr && *system_root != L'\0')
        wide.push_back(without_trailing_separator(system_root) + L"\\Temp");
    for (const wchar_t* folder : win32::kFixedTempFolders) wide.emplace_back(folder);
    // The current directory comes last, as the final resort.
    std::wstring current =
        win32::wide_buffer_call([](wchar_t* buf, DWORD size) { return GetCurrentDirectoryW(size, buf); });
    if (!current.empty()) wide.push_back(current);

    std::vector<std::string> candidates;
    for (const std::wstring& folder : wide) candidates.push_back(win32::narrow(folder));
    return candidates;
}

std::string temp_folder()
{
    for (const std::string& folder : temp_folder_candidates())
        if (accepts_new_file(win32::widen(folder))) return folder;
    throw std::runtime_error("no usable temporary folder");
}

}  // namespace platform
