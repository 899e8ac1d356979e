#pragma once

#include <string>

namespace platform {

// Per-user start-at-log-on entry named `name` that starts `exe_path`.
// Windows: REG_SZ value under HKCU\Software\Microsoft\Windows\CurrentVersion\Run.
// Linux: "<name>.desktop" in $XDG_CONFIG_HOME/autostart (~/.config/autostart).
// A missing key or folder is not created. False on any failure.
bool autostart_set(const std::string& name, const std::string& exe_path);
bool autostart_delete(const std::string& name);

}  // namespace platform
