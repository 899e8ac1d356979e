#pragma once

#include <string>

namespace platform {

// Folder of the running executable, links resolved, no trailing separator,
// UTF-8. On Windows also in its short (8.3) form. Throws std::system_error
// when the executable's path cannot be determined.
std::string program_folder();

// Windows final-path prefix rules, exposed for tests: "\\?\C:\x" -> "C:\x",
// "\\?\UNC\srv\share" -> "\\srv\share", anything else unchanged.
std::wstring strip_final_path_prefix(const std::wstring& path);

}  // namespace platform
