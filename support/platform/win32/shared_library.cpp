/*
 * Wraps a loaded DLL in an owning object and, separately, searches the PATH folders for a file.
 * Both report an ordinary miss as an empty result (null or nullopt), so callers must test for it.
 */
#include "support/platform/shared_library.h"

#include "support/platform/values.h"
#include "support/platform/win32/win32_common.h"

#include <cstdlib>

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& path)
{
    std::wstring wide;
    try {
        // Text that is not UTF-8 cannot name a library, so it ends in the same null as a failed
        // load.
        wide = win32::widen(path);
    } catch (const std::system_error&) {
        return nullptr;
    }
    // A library that cannot be loaded gives null here, not a message box.
    DWORD previous_mode = 0;
    // The mode belongs to the calling thread alone, and the previous one is put back right after
    // the load, whether or not it worked.
    SetThreadErrorMode(SEM_FAILCRITICALERRORS, &previous_mode);
    HMODULE module = LoadLibraryW(wide.c_str());
    SetThreadErrorMode(previous_mode, nullptr);
    if (module == nullptr) return nullptr;
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(reinterpret_cast<void*>(module)));
}

// Pointers obtained from symbol() must not be used after this, as the module may be unloaded.
SharedLibrary::~SharedLibrary() { FreeLibrary(static_cast<HMODULE>(handle_)); }

void* SharedLibrary::symbol(const char* name) const
{
    return reinterpret_cast<void*>(GetProcAddress(static_cast<HMODULE>(handle_), name));
}

std::optional<std::string> find_in_path_folders(const std::string& file_name)
{
    const wchar_t* path = _wgetenv(L"PATH");
    if (path == nullptr || file_name.empty()) return std::nullopt;
    const std::wstring name = win32::widen(file_name);
    const std::wstring folders = path;
    const wchar_t separator = static_cast<wchar_t>(kPathListSeparator);
    // With ";" as separator, "a;b" gives starts 0 and 2, then 4, which is past the size 3 and ends
    // the loop. Moving start before the checks below lets each continue go on to the next entry.
    for (std::wstring::size_type start = 0; start <= folders.size();) {
        std::wstring::size_type end = folders.find(separator, start);
        if (end == std::wstring::npos) end = folders.size();
        std::wstring folder = folders.substr(start, end - start);
        start = end + 1;
        // Windows accepts quoted entries, as in "C:\Program Files\x".
        if (folder.size() >= 2 && folder.front() == L'"' && folder.back() == L'"')
            folder = folder.substr(1, folder.size() - 2);
        // Skipping empty entries also keeps candidate.back() valid below.
        if (folder.empty()) continue;
        std::wstring candidate = folder;
        if (candidate.back() != L'\\' && candidate.back() != L'/') candidate += L'\\';
        candidate += name;
        DWORD attributes = GetFileAttributesW(candidate.c_str());
        // A folder of the same name is no match; the search goes on.
        if (attributes == INVALID_FILE_ATTRIBUTES || (attributes & FILE_ATTRIBUTE_DIRECTORY)) continue;
        // A relative PATH entry is completed against the current directory. This call takes the
        // size before the buffer, unlike the module path call.
        std::wstring full = win32::wide_buffer_call(
            [&](wchar_t* buf, DWORD size) { return GetFullPathNameW(candidate.c_str(), size, buf, nullptr); });
        return win32::narrow(full.empty() ? candidate : full);
    }
    return std::nullopt;
}

}  // namespace platform
