#include "support/platform/autostart.h"

#include "support/platform/win32/win32_common.h"

namespace platform {

namespace {

// Opens the existing Run key for writing values (a missing key is not
// created), runs `change` on it and releases the key on every path.
template <typename Change>
bool change_run_key(Change change)
{
    HKEY key = nullptr;
    if (RegOpenKeyExW(HKEY_CURRENT_USER, win32::kRunKey, 0, KEY_SET_VALUE, &key) != ERROR_SUCCESS) return false;
    LSTATUS status;
    try {
        status = change(key);
    } catch (...) {
        RegCloseKey(key);
        return false;
    }
    LSTATUS closed = RegCloseKey(key);
    return status == ERROR_SUCCESS && closed == ERROR_SUCCESS;
}

}  // namespace

bool autostart_set(const std::string& name, const std::string& exe_path)
{
    return change_run_key([&](HKEY key) {
        std::wstring value_name = win32::widen(name);
        std::wstring data = win32::widen(exe_path);
        // REG_SZ data carries its terminating null.
        DWORD bytes = static_cast<DWORD>((data.size() + 1) * sizeof(wchar_t));
        return RegSetValueExW(key, value_name.c_str(), 0, REG_SZ, reinterpret_cast<const BYTE*>(data.c_str()), bytes);
    });
}

bool autostart_delete(const std::string& name)
{
    return change_run_key([&](HKEY key) { return RegDeleteValueW(key, win32::widen(name).c_str()); });
}

}  // namespace platform
