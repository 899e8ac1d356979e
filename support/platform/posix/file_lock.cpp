#include "support/platform/file_lock.h"

#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <system_error>

// Locks are taken per open file description (F_OFD_*), not per process, so a
// second open() of the file in this process is refused like a second Windows
// handle, and a lock dies with the last descriptor of its description.
namespace platform {

namespace {

// Linux unlocks a range that nobody locked without complaint; Windows
// refuses. The kernel lists the locks a description owns in the fdinfo of
// each of its descriptors, which also stays right when a descriptor number
// is closed and used again.
std::optional<bool> description_holds_lock(int fd)
{
    std::ifstream info("/proc/self/fdinfo/" + std::to_string(fd));
    if (!info)
        return std::nullopt;
    for (std::string line; std::getline(info, line);)
        if (line.rfind("lock:", 0) == 0 && line.find(" OFDLCK ") != std::string::npos)
            return true;
    return false;
}

bool set_lock(int fd, short type, bool wait)
{
    struct flock range {};
    range.l_type = type;
    range.l_whence = SEEK_SET;
    range.l_start = 0;
    range.l_len = 0;  // to the end of the file and beyond
    for (;;) {
        if (::fcntl(fd, wait ? F_OFD_SETLKW : F_OFD_SETLK, &range) == 0)
            return true;
        if (errno != EINTR)
            return false;
    }
}

}  // namespace

int _fd(std::FILE* f)
{
    const int fd = f ? ::fileno(f) : -1;
    if (fd < 0)
        throw std::system_error(EBADF, std::generic_category(), "file object has no descriptor");
    return fd;
}

int _fd(int f) { return f; }

bool flock(int fd, int flags)
{
    if (::fcntl(fd, F_GETFD) == -1)
        throw std::system_error(errno, std::generic_category(), "lock on descriptor " + std::to_string(fd));
    if (flags == LOCK_UN) {
        // Without fdinfo nothing tells; unlock as Linux does.
        if (!description_holds_lock(fd).value_or(true))
            return false;
        return set_lock(fd, F_UNLCK, false);
    }
    // Windows refuses lock flags it does not know.
    if ((flags & ~(LOCK_NB | LOCK_EX)) != 0)
        return false;
    const short type = (flags & LOCK_EX) ? F_WRLCK : F_RDLCK;
    // A refused, conflicting or deadlocking request, or a lock type the
    // descriptor's access mode does not allow, is a refusal.
    return set_lock(fd, type, (flags & LOCK_NB) == 0);
}

int open_lock_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "lock file " + path);
    return fd;
}

}  // namespace platform
