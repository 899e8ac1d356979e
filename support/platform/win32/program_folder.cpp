/*
 * Works out the folder of the running executable as UTF-8 text. The module path is opened to
 * resolve its links, loses its prefix and its file name, and is then shortened where the system
 * has a short form. A step that fails throws, except the shortening, which falls back to the long
 * folder.
 */
#include "support/platform/program_folder.h"

#include "support/platform/win32/win32_common.h"

namespace platform {

namespace {

std::wstring module_path()
{
    std::wstring path =
        win32::wide_buffer_call([](wchar_t* buf, DWORD size) { return GetModuleFileNameW(nullptr, buf, size); });
    if (path.empty()) throw win32::last_error("cannot read the executable's path");
    return path;
}

// The executable's path with links and junctions resolved.
std::wstring final_path(const std::wstring& path)
{
    // Asking for attributes only, and sharing every access, lets the open succeed while the
    // program is running or in use elsewhere.
    win32::Handle file(CreateFileW(path.c_str(), FILE_READ_ATTRIBUTES,
                                   FILE_SHARE_READ | FILE_SHARE_WRITE | FILE_SHARE_DELETE, nullptr, OPEN_EXISTING,
                                   FILE_ATTRIBUTE_NORMAL, nullptr));
    if (!file.valid()) throw win32::last_error("cannot open the executable");
    std::wstring resolved = win32::wide_buffer_call(
        [&](wchar_t* buf, DWORD size) { return GetFinalPathNameByHandleW(file.get(), buf, size, 0); });
    if (resolved.empty()) throw win32::last_error("cannot resolve the executable's path");
    if (resolved.size() > win32::kMaxResolvedPathLength)
        throw win32::last_error("the executable's resolved path is too long", ERROR_FILENAME_EXCED_RANGE);
    return resolved;
}

std::wstring short_form(const std::wstring& folder)
{
    // A drive's root ("C:") is written without its backslash; it has no short form.
    if (folder.size() == 2 && folder[1] == L':') return folder;
    std::wstring shortened = win32::wide_buffer_call(
        [&](wchar_t* buf, DWORD size) { return GetShortPathNameW(folder.c_str(), buf, size); });
    return shortened.empty() ? folder : shortened;
}

}  // namespace

std::string program_folder()
{
    std::wstring path = strip_final_path_prefix(final_path(module_path()));
    // For C:\App\x.exe the cut is 6 and leaves C:\App; for C:\x.exe it leaves C:, the case
    // short_form returns unchanged.
    std::wstring::size_type cut = path.rfind(L'\\');
    if (cut == std::wstring::npos) throw win32::last_error("the executable's path has no folder", ERROR_BAD_PATHNAME);
    return win32::narrow(short_form(path.substr(0, cut)));
}

}  // namespace platform
