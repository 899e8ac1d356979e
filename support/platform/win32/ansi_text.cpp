#include "support/platform/ansi_text.h"

#include "support/platform/win32/win32_common.h"

#include <windows.h>

#include <cstdlib>
#include <stdexcept>

namespace platform {
namespace {

std::optional<std::wstring> to_wide(UINT code_page, DWORD flags, const std::string& in)
{
    // MultiByteToWideChar fails on a length of zero, so empty text is answered here and stays
    // distinct from a failure.
    if (in.empty())
        return std::wstring();
    const int size = static_cast<int>(in.size());
    // Measures only; the explicit length keeps embedded nulls and adds no terminator to the count.
    const int n = MultiByteToWideChar(code_page, flags, in.data(), size, nullptr, 0);
    if (n <= 0)
        return std::nullopt;
    std::wstring out(static_cast<size_t>(n), L'\0');
    if (MultiByteToWideChar(code_page, flags, in.data(), size, out.data(), n) != n)
        return std::nullopt;
    return out;
}

std::optional<std::string> from_wide(UINT code_page, const std::wstring& in)
{
    if (in.empty())
        return std::string();
    const int size = static_cast<int>(in.size());
    // UTF-8 reports unencodable input through the flag; the other code pages
    // through the default-character marker, with no best-fit substitutes.
    const bool utf8 = code_page == CP_UTF8;
    const DWORD flags = utf8 ? WC_ERR_INVALID_CHARS : WC_NO_BEST_FIT_CHARS;
    BOOL used_default = FALSE;
    // With CP_UTF8 the call fails unless this pointer is null, which also matters when GetACP()
    // itself returns UTF-8.
    BOOL* used_default_ptr = utf8 ? nullptr : &used_default;
    const int n = WideCharToMultiByte(code_page, flags, in.data(), size, nullptr, 0, nullptr, used_default_ptr);
    if (n <= 0 || used_default)
        return std::nullopt;
    std::string out(static_cast<size_t>(n), '\0');
    if (WideCharToMultiByte(code_page, flags, in.data(), size, out.data(), n, nullptr, used_default_ptr) != n ||
        used_default)
        return std::nullopt;
    return out;
}

}  // namespace

std::optional<std::string> ansi_to_utf8(const std::string& bytes)
{
    const std::optional<std::wstring> wide = to_wide(GetACP(), MB_ERR_INVALID_CHARS, bytes);
    if (!wide)
        return std::nullopt;
    return from_wide(CP_UTF8, *wide);
}

std::optional<std::string> utf8_to_ansi(const std::string& utf8)
{
    const std::optional<std::wstring> wide = to_wide(CP_UTF8, MB_ERR_INVALID_CHARS, utf8);
    if (!wide)
        return std::nullopt;
    return from_wide(GetACP(), *wide);
}

// Code page 1252 gives "cp1252".
std::string ansi_encoding_name() { return "cp" + std::to_string(GetACP()); }

std::optional<std::string> environment_text(const std::string& name)
{
    const wchar_t* value = _wgetenv(win32::widen(name).c_str());
    if (!value)
        return std::nullopt;
    std::optional<std::string> utf8 = from_wide(CP_UTF8, value);
    if (!utf8)
        throw std::runtime_error("The environment variable " + name + " is not valid UTF-16 text");
    return utf8;
}

}  // namespace platform
