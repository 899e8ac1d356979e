#include "support/platform/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <map>
#include <mutex>
#include <system_error>
#include <utility>

// Locks are taken per open file description (F_OFD_*), not per process, so a
// second open() of the file in this process is refused like a second Windows
// handle, and a lock dies with the last descriptor of its description.
namespace platform {

namespace {

// Linux unlocks a range that nobody locked without complaint; Windows refuses.
// Remember what this process locked, by descriptor and file identity.
struct Held {
    std::mutex mutex;
    std::map<int, std::pair<dev_t, ino_t>> by_fd;
};

Held& held()
{
    static Held h;
    return h;
}

std::pair<dev_t, ino_t> identity(int fd)
{
    struct stat st {};
    if (::fstat(fd, &st) != 0)
        throw std::system_error(errno, std::generic_category(), "fstat of descriptor " + std::to_string(fd));
    return {st.st_dev, st.st_ino};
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
    const auto id = identity(fd);
    Held& h = held();

    if (flags == LOCK_UN) {
        std::lock_guard<std::mutex> guard(h.mutex);
        const auto it = h.by_fd.find(fd);
        if (it == h.by_fd.end() || it->second != id)
            return false;
        h.by_fd.erase(it);
        return set_lock(fd, F_UNLCK, false);
    }
    // Windows refuses lock flags it does not know.
    if ((flags & ~(LOCK_NB | LOCK_EX)) != 0)
        return false;
    const short type = (flags & LOCK_EX) ? F_WRLCK : F_RDLCK;
    // A refused, conflicting or deadlocking request, or a lock type the
    // descriptor's access mode does not allow, is a refusal.
    if (!set_lock(fd, type, (flags & LOCK_NB) == 0))
        return false;
    std::lock_guard<std::mutex> guard(h.mutex);
    h.by_fd[fd] = id;
    return true;
}

int open_lock_file(const std::string& path)
{
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0)
        throw std::system_error(errno, std::generic_category(), "lock file " + path);
    return fd;
}

}  // namespace platform
