#include "support/platform/program_folder.h"

// Shared by both back ends so the rules are checked on every build.
namespace platform {

std::wstring strip_final_path_prefix(const std::wstring& path)
{
    static const std::wstring unc = L"\\\\?\\UNC\\";
    static const std::wstring local = L"\\\\?\\";
    if (path.compare(0, unc.size(), unc) == 0)
        return L"\\\\" + path.substr(unc.size());
    // "\\?\" followed by a drive letter and a colon.
    if (path.compare(0, local.size(), local) == 0 && path.size() > local.size() + 1
        && path[local.size() + 1] == L':')
        return path.substr(local.size());
    return path;
}

}  // namespace platform
