#include "support/platform/temp_folder.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <memory>
#include <stdexcept>

namespace platform {

namespace {

// True when `folder` is a folder in which a new file can be made.
bool accepts_new_file(const std::string& folder)
{
    struct stat st {};
    if (::stat(folder.c_str(), &st) != 0 || !S_ISDIR(st.st_mode))
        return false;
    static std::atomic<unsigned> serial{0};
    const std::string probe = folder + "/.redivovod-probe-" + std::to_string(::getpid()) + "-"
                              + std::to_string(serial.fetch_add(1));
    const int fd = ::open(probe.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
    if (fd < 0)
        return false;
    ::close(fd);
    ::unlink(probe.c_str());
    return true;
}

// An absolute path (a relative one is invalid in the XDG variables) of a
// folder that belongs to this user.
bool is_own_folder(const std::string& path)
{
    struct stat st {};
    return !path.empty() && path.front() == '/' && ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode)
           && st.st_uid == ::geteuid();
}

}  // namespace

std::vector<std::string> temp_folder_candidates()
{
    std::vector<std::string> candidates;
    for (const char* name : {"TMPDIR", "TEMP", "TMP"}) {
        const char* value = std::getenv(name);
        if (value && *value)
            candidates.emplace_back(value);
    }
    // The user's own runtime folder before the folders every user shares.
    if (const char* runtime = std::getenv("XDG_RUNTIME_DIR"); runtime && is_own_folder(runtime))
        candidates.emplace_back(runtime);
    for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"})
        candidates.emplace_back(folder);
    // The current folder, by its absolute name so a later change of folder
    // does not move what was chosen.
    if (const std::unique_ptr<char, decltype(&std::free)> cwd(::getcwd(nullptr, 0), &std::free); cwd)
        candidates.emplace_back(cwd.get());
    return candidates;
}

std::string temp_folder()
{
    const std::vector<std::string> candidates = temp_folder_candidates();
    std::string tried;
    for (const std::string& folder : candidates) {
        if (accepts_new_file(folder))
            return folder;
        tried += (tried.empty() ? "" : ", ") + folder;
    }
    throw std::runtime_error("no usable temporary folder among " + tried);
}

}  // namespace platform
