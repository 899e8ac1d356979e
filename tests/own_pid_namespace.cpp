#include "own_pid_namespace.h"

#include <fcntl.h>
#include <sched.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <string>

namespace {

std::string g_reason = "the test program did not ask for a PID namespace of its own";

std::string failure(const char* what) { return std::string(what) + ": " + std::strerror(errno); }

bool write_file(const char* path, const std::string& text)
{
    const int fd = ::open(path, O_WRONLY | O_CLOEXEC);
    if (fd < 0)
        return false;
    const bool ok = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
    ::close(fd);
    return ok;
}

// Without root, a user namespace of its own grants the right to make the
// others; the user keeps its own ids in it.
std::string unshare_namespaces()
{
    const uid_t uid = ::geteuid();
    const gid_t gid = ::getegid();
    const bool as_root = uid == 0;
    if (::unshare(CLONE_NEWPID | CLONE_NEWNS | (as_root ? 0 : CLONE_NEWUSER)) != 0)
        return failure(as_root ? "unshare" : "unshare with a user namespace");
    if (!as_root &&
        (!write_file("/proc/self/setgroups", "deny") ||
         !write_file("/proc/self/uid_map", std::to_string(uid) + " " + std::to_string(uid) + " 1") ||
         !write_file("/proc/self/gid_map", std::to_string(gid) + " " + std::to_string(gid) + " 1")))
        return failure("mapping the user into its namespace");
    return {};
}

// The new namespace's /proc, mounted in a mount namespace of its own.
std::string mount_proc()
{
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return failure("making the mounts private");
    if (::mount("proc", "/proc", "proc", MS_NOSUID | MS_NODEV | MS_NOEXEC, nullptr) != 0)
        return failure("mounting /proc");
    return {};
}

int exit_status_of(pid_t pid)
{
    int status = 0;
    while (::waitpid(pid, &status, 0) < 0)
        if (errno != EINTR)
            return 1;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Dies with its parent, so a test killed from outside takes its namespace along.
void die_with_parent(pid_t parent)
{
    ::prctl(PR_SET_PDEATHSIG, SIGKILL);
    if (::getppid() != parent)
        ::_exit(1);
}

void report(int fd, const std::string& reason)
{
    // One byte for success, else the reason.
    const std::string message = reason.empty() ? std::string(1, '\0') : reason;
    [[maybe_unused]] const ssize_t n = ::write(fd, message.data(), message.size());
    ::close(fd);
}

}  // namespace

const std::string& no_own_pid_namespace_reason() { return g_reason; }

void enter_own_pid_namespace()
{
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) {
        g_reason = "no PID namespace of its own: " + failure("pipe");
        return;
    }
    const pid_t caller = ::getpid();
    const pid_t unsharer = ::fork();
    if (unsharer < 0) {
        g_reason = "no PID namespace of its own: " + failure("fork");
        ::close(fds[0]);
        ::close(fds[1]);
        return;
    }
    if (unsharer == 0) {
        // Stays in the caller's namespace; its first child is the new one's init.
        ::close(fds[0]);
        die_with_parent(caller);
        if (const std::string reason = unshare_namespaces(); !reason.empty()) {
            report(fds[1], reason);
            ::_exit(0);
        }
        const pid_t init = ::fork();
        if (init < 0) {
            report(fds[1], failure("fork"));
            ::_exit(0);
        }
        if (init == 0) {
            // Its parent lies outside the namespace, where getppid() cannot name it.
            ::prctl(PR_SET_PDEATHSIG, SIGKILL);
            if (const std::string reason = mount_proc(); !reason.empty()) {
                report(fds[1], reason);
                ::_exit(0);
            }
            const pid_t tests = ::fork();
            if (tests == 0) {
                // The tests go on here, as the namespace's second process.
                die_with_parent(1);
                report(fds[1], {});
                g_reason.clear();
                return;
            }
            ::close(fds[1]);
            if (tests < 0)
                ::_exit(1);
            // The namespace's init reaps every orphan until the tests end.
            int status = 0;
            for (;;) {
                const pid_t pid = ::wait(&status);
                if (pid == tests)
                    ::_exit(WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status));
                if (pid < 0 && errno != EINTR)
                    ::_exit(1);
            }
        }
        ::close(fds[1]);
        ::_exit(exit_status_of(init));
    }

    ::close(fds[1]);
    std::string answer;
    char buffer[256];
    for (ssize_t n; (n = ::read(fds[0], buffer, sizeof buffer)) != 0;) {
        if (n > 0)
            answer.append(buffer, static_cast<size_t>(n));
        else if (errno != EINTR)
            break;
    }
    ::close(fds[0]);
    if (answer == std::string(1, '\0'))
        ::_exit(exit_status_of(unsharer));
    exit_status_of(unsharer);
    g_reason = "no PID namespace of its own: " + (answer.empty() ? std::string("its set-up ended early") : answer);
}
