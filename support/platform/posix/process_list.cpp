#include "support/platform/process_list.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <csignal>
#include <cstring>
#include <sstream>
#include <system_error>

namespace platform {

namespace {

using Kind = ProcessError::Kind;

ProcessError error_for(int err, ProcessId pid, const std::string& what)
{
    Kind kind = Kind::Other;
    if (err == ENOENT || err == ESRCH)
        kind = Kind::Gone;
    else if (err == EACCES || err == EPERM)
        kind = Kind::AccessDenied;
    return ProcessError(kind, "process " + std::to_string(pid) + ": " + what + ": " + std::strerror(err));
}

std::string proc_path(ProcessId pid, const char* entry) { return "/proc/" + std::to_string(pid) + "/" + entry; }

struct Status {
    char state = '?';
    std::uint64_t start_time = 0;
};

// State and start time (in clock ticks after boot) from /proc/<pid>/stat.
// The command name may hold spaces and parentheses, so fields are counted
// from the last ')'.
Status read_status(ProcessId pid)
{
    const std::string path = proc_path(pid, "stat");
    const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0)
        throw error_for(errno, pid, "reading its status");
    std::string text;
    char buffer[1024];
    for (;;) {
        const ssize_t n = ::read(fd, buffer, sizeof buffer);
        if (n > 0) {
            text.append(buffer, static_cast<std::size_t>(n));
            continue;
        }
        if (n < 0 && errno == EINTR)
            continue;
        const int err = errno;
        ::close(fd);
        // A process that ends while its status is read leaves ESRCH behind.
        if (n < 0)
            throw error_for(err, pid, "reading its status");
        break;
    }
    const std::string::size_type paren = text.rfind(')');
    if (paren == std::string::npos)
        throw ProcessError(Kind::Other, "process " + std::to_string(pid) + ": unreadable status");
    std::istringstream fields(text.substr(paren + 1));
    Status status;
    fields >> status.state;  // field 3
    std::string skipped;
    for (int field = 4; field < 22 && fields >> skipped; ++field) {
    }
    if (!(fields >> status.start_time))
        throw ProcessError(Kind::Other, "process " + std::to_string(pid) + ": unreadable status");
    return status;
}

// Status of a process that is still the listed one; otherwise ProcessError.
Status check_listed(const ProcessInfo& process)
{
    Status status;
    try {
        status = read_status(process.pid);
    } catch (const ProcessError& e) {
        if (e.kind() == Kind::Gone)
            throw ProcessError(Kind::Gone, std::string(e.what()) + " (ended)");
        throw;
    }
    if (status.start_time != process.start_time || status.state == 'X')
        throw ProcessError(Kind::Gone, "process " + std::to_string(process.pid) + " ended; the id was reused");
    if (status.state == 'Z')
        throw ProcessError(Kind::Zombie, "process " + std::to_string(process.pid) + " is a zombie");
    return status;
}

// Direct system calls: the C library's declarations of these are not
// usable from C++ in every version.
int open_pidfd(pid_t pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0u)); }

int send_kill(int pidfd) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, SIGKILL, nullptr, 0u)); }

void kill_by_id(const ProcessInfo& process)
{
    check_listed(process);
    // Without pidfds the id may still be reused in between; nothing narrows that.
    if (::kill(static_cast<pid_t>(process.pid), SIGKILL) != 0)
        throw error_for(errno, process.pid, "terminating it");
}

}  // namespace

std::vector<ProcessId> process_ids()
{
    DIR* dir = ::opendir("/proc");
    if (!dir)
        throw std::system_error(errno, std::generic_category(), "process list /proc");
    std::vector<ProcessId> ids;
    for (;;) {
        errno = 0;
        const dirent* entry = ::readdir(dir);
        if (!entry)
            break;
        const char* name = entry->d_name;
        if (*name == '\0' || !std::all_of(name, name + std::strlen(name), [](char c) { return c >= '0' && c <= '9'; }))
            continue;
        ids.push_back(std::stoull(name));
    }
    const int err = errno;
    ::closedir(dir);
    if (err != 0)
        throw std::system_error(err, std::generic_category(), "process list /proc");
    std::sort(ids.begin(), ids.end());
    return ids;
}

ProcessInfo process_info(ProcessId pid)
{
    if (pid == 0 || pid > static_cast<ProcessId>(INT_MAX))
        throw ProcessError(Kind::Gone, "process " + std::to_string(pid) + ": no such process");
    ProcessInfo info;
    info.pid = pid;
    const Status status = read_status(pid);
    if (status.state == 'Z')
        throw ProcessError(Kind::Zombie, "process " + std::to_string(pid) + " is a zombie");
    if (status.state == 'X')
        throw ProcessError(Kind::Gone, "process " + std::to_string(pid) + " has ended");
    info.start_time = status.start_time;

    const std::string link = proc_path(pid, "exe");
    std::string target(PATH_MAX, '\0');
    const ssize_t n = ::readlink(link.c_str(), target.data(), target.size());
    if (n < 0) {
        const int err = errno;
        if (err != ENOENT)
            throw error_for(err, pid, "reading its executable");
        // Kernel threads have no executable image; a process that ended in
        // between fails the status check instead.
        check_listed(info);
        return info;
    }
    target.resize(static_cast<std::size_t>(n));
    static const std::string deleted = " (deleted)";
    if (target.size() >= deleted.size() && target.compare(target.size() - deleted.size(), deleted.size(), deleted) == 0)
        target.resize(target.size() - deleted.size());
    info.image_name = target.substr(target.rfind('/') + 1);
    return info;
}

void terminate_process(const ProcessInfo& process)
{
    if (process.pid == 0 || process.pid > static_cast<ProcessId>(INT_MAX))
        throw ProcessError(Kind::Gone, "process " + std::to_string(process.pid) + ": no such process");
    const int pidfd = open_pidfd(static_cast<pid_t>(process.pid));
    if (pidfd < 0) {
        if (errno == ENOSYS) {
            kill_by_id(process);
            return;
        }
        throw error_for(errno == EINVAL ? ESRCH : errno, process.pid, "opening it");
    }
    // The descriptor pins the process it was opened for, so a matching start
    // time read after opening it proves the signal reaches the listed one.
    try {
        check_listed(process);
    } catch (...) {
        ::close(pidfd);
        throw;
    }
    const int rc = send_kill(pidfd);
    const int err = errno;
    ::close(pidfd);
    if (rc != 0)
        throw error_for(err, process.pid, "terminating it");
}

}  // namespace platform
