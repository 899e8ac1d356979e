#include "support/platform/file_lock.h"

#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <fstream>
#include <optional>
#include <stdexcept>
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

[[noreturn]] void refuse(const std::string& path, const std::string& reason)
{
    throw std::runtime_error("lock file " + path + " is not used: " + reason);
}

// The lock file lies in a folder that other users may share: only a plain
// file of this user with no other name is used.
void refuse_unless_own_lock_file(const std::string& path, const struct stat& st)
{
    if (S_ISLNK(st.st_mode))
        refuse(path, "it is a symbolic link");
    if (!S_ISREG(st.st_mode))
        refuse(path, "it is not a regular file");
    if (st.st_uid != ::geteuid())
        refuse(path, "it belongs to another user (uid " + std::to_string(st.st_uid) + ")");
    if (st.st_nlink != 1)
        refuse(path, "it has other names (hard links)");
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
    // Looked at before the open too: opening a FIFO or a device can itself
    // have effects, and nothing but a file of our own may be touched.
    struct stat st {};
    if (::lstat(path.c_str(), &st) == 0)
        refuse_unless_own_lock_file(path, st);
    else if (errno != ENOENT)
        throw std::system_error(errno, std::generic_category(), "lock file " + path);

    // No O_TRUNC: the file is emptied only once it is known to be ours.
    const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC, 0600);
    if (fd < 0) {
        if (errno == ELOOP)
            refuse(path, "it is a symbolic link");
        throw std::system_error(errno, std::generic_category(), "lock file " + path);
    }
    try {
        // Another name may have taken the place of the one looked at above.
        if (::fstat(fd, &st) != 0)
            throw std::system_error(errno, std::generic_category(), "lock file " + path);
        refuse_unless_own_lock_file(path, st);
        // A file left readable by others would let them hold a lock on it.
        if ((st.st_mode & 07777) != 0600 && ::fchmod(fd, 0600) != 0)
            throw std::system_error(errno, std::generic_category(), "lock file " + path);
        if (::ftruncate(fd, 0) != 0)
            throw std::system_error(errno, std::generic_category(), "lock file " + path);
    } catch (...) {
        ::close(fd);
        throw;
    }
    return fd;
}

}  // namespace platform
