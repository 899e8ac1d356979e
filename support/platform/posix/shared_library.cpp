#include "../shared_library.h"

#include "../values.h"

#include <dlfcn.h>
#include <sys/stat.h>

#include <cstdlib>

namespace platform {

std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string& path)
{
    // A name without a slash goes through the dynamic linker's search.
    void* handle = ::dlopen(path.c_str(), RTLD_NOW | RTLD_LOCAL);
    if (!handle) return nullptr;
    return std::unique_ptr<SharedLibrary>(new SharedLibrary(handle));
}

SharedLibrary::~SharedLibrary()
{
    ::dlclose(handle_);
}

void* SharedLibrary::symbol(const char* name) const
{
    return ::dlsym(handle_, name);
}

std::optional<std::string> find_in_path_folders(const std::string& file_name)
{
    const char* path = std::getenv("PATH");
    if (!path) return std::nullopt;
    const std::string folders(path);
    std::string::size_type start = 0;
    while (start <= folders.size()) {
        std::string::size_type end = folders.find(kPathListSeparator, start);
        if (end == std::string::npos) end = folders.size();
        std::string folder = folders.substr(start, end - start);
        start = end + 1;
        // An empty entry names no folder here: a library is never picked up
        // from whatever the current folder happens to be.
        if (folder.empty()) continue;
        if (folder.back() != '/') folder += '/';
        const std::string candidate = folder + file_name;
        struct stat info;
        if (::stat(candidate.c_str(), &info) == 0 && S_ISREG(info.st_mode)) return candidate;
    }
    return std::nullopt;
}

}  // namespace platform
