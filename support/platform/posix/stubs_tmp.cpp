// Temporary stand-ins so the program links until the library loader lands.
#include "../shared_library.h"

namespace platform {
std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string&) { return nullptr; }
SharedLibrary::~SharedLibrary() {}
void* SharedLibrary::symbol(const char*) const { return nullptr; }
std::optional<std::string> find_in_path_folders(const std::string&) { return std::nullopt; }
}  // namespace platform
