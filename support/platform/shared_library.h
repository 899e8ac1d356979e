#pragma once

#include <memory>
#include <optional>
#include <string>

namespace platform {

// A shared library loaded at run time; unloaded when destroyed.
class SharedLibrary {
public:
    // Loads by path, or on Linux also by soname through the dynamic linker.
    // Null when the library cannot be loaded.
    static std::unique_ptr<SharedLibrary> load(const std::string& path);
    ~SharedLibrary();

    SharedLibrary(const SharedLibrary&) = delete;
    SharedLibrary& operator=(const SharedLibrary&) = delete;

    // Null when the library has no such symbol.
    void* symbol(const char* name) const;

private:
    explicit SharedLibrary(void* handle) : handle_(handle) {}
    void* handle_;
};

// Full path of the first file called `file_name` in the folders of PATH, in
// their order.
std::optional<std::string> find_in_path_folders(const std::string& file_name);

}  // namespace platform
