#include "shell_process.h"

#include <QStringList>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/syscall.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <string>
#include <vector>

extern char** environ;

// posix_spawn, not QProcess: QProcess forks, and copying the page tables of
// a program of this size costs more than the shell start itself. poll()
// reads both pipes while the command runs and watches the shell through a
// pidfd.

namespace shell_process {
namespace {

using Clock = std::chrono::steady_clock;

[[noreturn]] void fail(const std::string& what, int error)
{
    throw ShellError("The command shell could not be started: " + what + ": " + std::strerror(error));
}

class Fd {
public:
    Fd() = default;
    explicit Fd(int fd) : fd_(fd) {}
    ~Fd() { reset(); }
    Fd(const Fd&) = delete;
    Fd& operator=(const Fd&) = delete;
    int get() const { return fd_; }
    void reset(int fd = -1)
    {
        if (fd_ >= 0)
            ::close(fd_);
        fd_ = fd;
    }

private:
    int fd_ = -1;
};

struct Pipe {
    Fd read;
    Fd write;
};

void make_pipe(Pipe& pipe)
{
    int fds[2];
    // Close-on-exec, so commands started at the same time on other threads don't inherit it.
    if (::pipe2(fds, O_CLOEXEC) != 0)
        fail("pipe", errno);
    pipe.read.reset(fds[0]);
    pipe.write.reset(fds[1]);
}

class FileActions {
public:
    FileActions() { ::posix_spawn_file_actions_init(&actions_); }
    ~FileActions() { ::posix_spawn_file_actions_destroy(&actions_); }
    FileActions(const FileActions&) = delete;
    FileActions& operator=(const FileActions&) = delete;
    posix_spawn_file_actions_t* get() { return &actions_; }

    void set_stream(const ShellStream& stream, Pipe& pipe, int target)
    {
        int rc = 0;
        switch (stream.kind()) {
        case ShellStream::Kind::Capture:
            make_pipe(pipe);
            rc = ::posix_spawn_file_actions_adddup2(&actions_, pipe.write.get(), target);
            break;
        case ShellStream::Kind::NullDevice:
            rc = ::posix_spawn_file_actions_addopen(&actions_, target, "/dev/null", O_WRONLY, 0);
            break;
        case ShellStream::Kind::Descriptor:
            if (::fcntl(stream.fd(), F_GETFD) == -1)
                throw ShellError("Not an open file descriptor: " + std::to_string(stream.fd()));
            rc = ::posix_spawn_file_actions_adddup2(&actions_, stream.fd(), target);
            break;
        }
        if (rc != 0)
            fail("file actions", rc);
    }

private:
    posix_spawn_file_actions_t actions_;
};

// The shell leads a process group of its own, which the tool it starts
// joins, so a time-out can end them together. A daemon such as the adb
// server leaves the group and lives on.
class OwnProcessGroup {
public:
    OwnProcessGroup()
    {
        ::posix_spawnattr_init(&attributes_);
        if (const int rc = ::posix_spawnattr_setflags(&attributes_, POSIX_SPAWN_SETPGROUP))
            fail("spawn attributes", rc);
        ::posix_spawnattr_setpgroup(&attributes_, 0);
    }
    ~OwnProcessGroup() { ::posix_spawnattr_destroy(&attributes_); }
    OwnProcessGroup(const OwnProcessGroup&) = delete;
    OwnProcessGroup& operator=(const OwnProcessGroup&) = delete;
    const posix_spawnattr_t* get() const { return &attributes_; }

private:
    posix_spawnattr_t attributes_;
};

// The status of a shell that somebody else reaped (a SIGCHLD set to be
// ignored, a waitpid for any child): it has ended, its status is lost.
constexpr int kStatusLost = -1;

int exit_code(int status)
{
    if (status == kStatusLost)
        return -1;
    // A shell ended by a signal has no exit status; report the signal negated.
    return WIFSIGNALED(status) ? -WTERMSIG(status) : WEXITSTATUS(status);
}

enum class Read { More, End, Overflow };

// Reads at most one pipe's worth, so a command that writes without a pause
// still lets the caller look at the clock; never keeps more than the capture
// limit.
Read read_chunk(int fd, QByteArray& into)
{
    char buffer[65536];
    const qint64 room = kShellCaptureLimit - into.size() + 1;  // one byte more shows the overflow
    const size_t wanted = static_cast<size_t>(std::min<qint64>(static_cast<qint64>(sizeof buffer), room));
    for (;;) {
        const ssize_t n = ::read(fd, buffer, wanted);
        if (n > 0) {
            if (into.size() + n > kShellCaptureLimit)
                return Read::Overflow;
            into.append(buffer, static_cast<int>(n));
            return Read::More;
        }
        if (n == 0)
            return Read::End;
        if (errno != EINTR)
            return errno == EAGAIN || errno == EWOULDBLOCK ? Read::More : Read::End;
    }
}

// Whether the shell has ended, without reaping it: until it is reaped its id
// stays taken, so ending it can never hit another process.
bool has_ended(pid_t pid)
{
    siginfo_t info{};
    for (;;) {
        if (::waitid(P_PID, static_cast<id_t>(pid), &info, WEXITED | WNOHANG | WNOWAIT) == 0)
            return info.si_pid == pid;
        if (errno != EINTR)
            return errno == ECHILD;  // reaped by somebody else
    }
}

bool reap(pid_t pid, int& status, int flags)
{
    for (;;) {
        const pid_t r = ::waitpid(pid, &status, flags);
        if (r == pid)
            return true;
        if (r < 0 && errno == EINTR)
            continue;
        if (r < 0 && errno == ECHILD) {
            status = kStatusLost;
            return true;
        }
        return false;
    }
}

}  // namespace

Outcome run(const QString& command, const ShellStream& out, const ShellStream& err, qint64 timeout_ms,
            const QProcessEnvironment& env)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool limited = timeout_ms > 0;

    FileActions actions;
    Pipe out_pipe, err_pipe;
    if (int rc = ::posix_spawn_file_actions_addopen(actions.get(), STDIN_FILENO, "/dev/null", O_RDONLY, 0))
        fail("file actions", rc);
    actions.set_stream(out, out_pipe, STDOUT_FILENO);
    actions.set_stream(err, err_pipe, STDERR_FILENO);
    // The three standard streams only: nothing the program holds open (an MES
    // connection of the main thread, a descriptor some library opened without
    // close-on-exec) reaches the command or what it leaves running.
    if (const int rc = ::posix_spawn_file_actions_addclosefrom_np(actions.get(), STDERR_FILENO + 1))
        fail("file actions", rc);

    const std::string command_bytes = command.toStdString();
    char sh[] = "/bin/sh";
    char dash_c[] = "-c";
    char* argv[] = {sh, dash_c, const_cast<char*>(command_bytes.c_str()), nullptr};

    std::vector<std::string> env_strings;
    std::vector<char*> env_pointers;
    char** child_env = environ;
    if (!env.isEmpty()) {
        for (const QString& entry : env.toStringList())
            env_strings.push_back(entry.toStdString());
        for (std::string& entry : env_strings)
            env_pointers.push_back(entry.data());
        env_pointers.push_back(nullptr);
        child_env = env_pointers.data();
    }

    pid_t pid = -1;
    const OwnProcessGroup group;
    if (const int rc = ::posix_spawn(&pid, sh, actions.get(), group.get(), argv, child_env))
        fail(sh, rc);
    out_pipe.write.reset();
    err_pipe.write.reset();

    Fd pidfd(static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)));
    std::vector<pollfd> fds;
    Outcome outcome;
    QByteArray* sinks[2] = {&outcome.out, &outcome.err};
    for (int i = 0; i < 2; ++i) {
        const int fd = (i == 0 ? out_pipe : err_pipe).read.get();
        if (fd >= 0)
            ::fcntl(fd, F_SETFL, O_NONBLOCK);
        fds.push_back({fd, POLLIN, 0});
    }
    fds.push_back({pidfd.get(), POLLIN, 0});

    int status = 0;
    // The shell's id names its group; the unreaped shell keeps it taken.
    const auto end_shell = [&] {
        ::kill(-pid, SIGKILL);
        reap(pid, status, 0);
        return timed_out();
    };
    // Wait for the shell's end and for the end of both captured streams: a
    // process that the command started may still be writing.
    bool shell_ended = false;
    for (;;) {
        if (!shell_ended && has_ended(pid)) {
            shell_ended = true;
            fds[2].fd = -1;  // an ended process's pidfd stays readable
        }
        if (shell_ended && fds[0].fd < 0 && fds[1].fd < 0)
            break;
        int wait_ms = -1;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return end_shell();
            wait_ms = static_cast<int>(left);
        }
        // Without a pidfd, look at the shell again every few milliseconds.
        if (!shell_ended && pidfd.get() < 0 && (wait_ms < 0 || wait_ms > 5))
            wait_ms = 5;
        const int n = ::poll(fds.data(), fds.size(), wait_ms);
        if (n < 0 && errno != EINTR) {
            const int error = errno;
            end_shell();
            fail("poll", error);
        }
        for (int i = 0; i < 2 && n > 0; ++i) {
            if (fds[i].fd < 0 || !(fds[i].revents & (POLLIN | POLLHUP | POLLERR)))
                continue;
            const Read read = read_chunk(fds[i].fd, *sinks[i]);
            if (read == Read::Overflow)
                return end_shell();
            if (read == Read::End)
                fds[i].fd = -1;  // poll skips negative descriptors
        }
    }
    reap(pid, status, 0);
    outcome.code = exit_code(status);
    return outcome;
}

}  // namespace shell_process
