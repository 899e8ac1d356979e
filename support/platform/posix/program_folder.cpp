#include "support/platform/program_folder.h"

#include <cerrno>
#include <cstdlib>
#include <memory>
#include <system_error>

namespace platform {

std::string program_folder()
{
    const std::unique_ptr<char, decltype(&std::free)> resolved(::realpath("/proc/self/exe", nullptr), &std::free);
    if (!resolved)
        throw std::system_error(errno, std::generic_category(), "path of the running executable");
    const std::string path(resolved.get());
    const std::string::size_type slash = path.rfind('/');
    // An executable directly in "/" has the root as its folder.
    return slash == 0 ? std::string("/") : path.substr(0, slash);
}

}  // namespace platform
