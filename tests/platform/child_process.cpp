/*
 * Runs a program with its input and output on pipes, and reads process states from /proc. Output
 * gathers in buffer_, which fill() extends and the read methods consume. The destructor kills and
 * reaps a child that wait() has not yet collected.
 */
#include "child_process.h"

#include <gtest/gtest.h>

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <system_error>
#include <thread>

extern char** environ;

namespace test_support {

namespace {
// Limits each wait for more output, not a whole read: a child that keeps writing can take longer.
constexpr int kReadLimitMs = 20000;
}

ChildProcess::ChildProcess(const std::string& program, const std::vector<std::string>& args,
                           const SpawnOptions& options)
{
    int pipe_fds[2];
    int in_fds[2];
    // Close-on-exec keeps the original pipe ends out of the child; the copies made by dup2 stay
    // open.
    if (::pipe2(pipe_fds, O_CLOEXEC) != 0 || ::pipe2(in_fds, O_CLOEXEC) != 0)
        throw std::system_error(errno, std::generic_category(), "pipe");
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    const auto is_closed = [&](int fd) {
        return std::find(options.closed.begin(), options.closed.end(), fd) != options.closed.end();
    };
    if (!is_closed(0))
        posix_spawn_file_actions_adddup2(&actions, in_fds[0], 0);
    if (!is_closed(1))
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 1);
    // Otherwise the child shares this process's standard error.
    if (!is_closed(2) && options.error_to_output)
        posix_spawn_file_actions_adddup2(&actions, pipe_fds[1], 2);
    for (const int fd : options.closed)
        posix_spawn_file_actions_addclose(&actions, fd);
    // Takes effect before the program is executed, so a relative program path is resolved from
    // this folder.
    if (!options.folder.empty())
        posix_spawn_file_actions_addchdir_np(&actions, options.folder.c_str());

    std::vector<std::string> argv_text{program};
    argv_text.insert(argv_text.end(), args.begin(), args.end());
    std::vector<char*> argv;
    // Pointers are taken only once argv_text is complete, since growing the vector could move the
    // strings.
    for (std::string& a : argv_text)
        argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_text = options.environment;
    std::vector<char*> env;
    for (std::string& e : env_text)
        env.push_back(e.data());
    env.push_back(nullptr);

    // Returns the error code itself instead of setting errno.
    const int rc = posix_spawn(&pid_, program.c_str(), &actions, nullptr, argv.data(),
                               options.own_environment ? env.data() : environ);
    // The child's pipe ends are closed here next; while this process held the write end, reading
    // would never reach the end of output.
    posix_spawn_file_actions_destroy(&actions);
    ::close(pipe_fds[1]);
    ::close(in_fds[0]);
    // The destructor does not run when a constructor throws, so the remaining ends are closed
    // here.
    if (rc != 0) {
        ::close(pipe_fds[0]);
        ::close(in_fds[1]);
        throw std::system_error(rc, std::generic_category(), "spawn " + program);
    }
    out_ = pipe_fds[0];
    in_ = in_fds[1];
}

ChildProcess::~ChildProcess()
{
    // A reaped pid may already belong to another process, so it must not be signalled.
    if (!reaped_) {
        ::kill(pid_, SIGKILL);
        wait();
    }
    ::close(out_);
    ::close(in_);
}

// False means timeout, end of output or a read error; only the timeout also fails the test.
bool ChildProcess::fill()
{
    pollfd p{out_, POLLIN, 0};
    if (::poll(&p, 1, kReadLimitMs) == 0) {
        ADD_FAILURE() << "no output from child " << pid_;
        return false;
    }
    char chunk[512];
    const ssize_t n = ::read(out_, chunk, sizeof chunk);
    if (n <= 0)
        return false;
    buffer_.append(chunk, static_cast<std::size_t>(n));
    return true;
}

// With "a\nb" buffered this returns "a" and keeps "b". At the end of output it returns the
// unfinished rest, so an empty result may be a blank line or the end.
std::string ChildProcess::read_line()
{
    for (;;) {
        const auto end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            return line;
        }
        if (!fill()) {
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
    }
}

std::string ChildProcess::read_rest()
{
    while (fill()) {
    }
    std::string rest;
    rest.swap(buffer_);
    return rest;
}

void ChildProcess::kill(int signal) { ::kill(pid_, signal); }

// Returns the raw wait status, to be decoded with WIFEXITED and its relatives.
int ChildProcess::wait()
{
    int status = 0;
    while (::waitpid(pid_, &status, 0) < 0 && errno == EINTR) {
    }
    reaped_ = true;
    return status;
}

// Returns the fields after the command name, so index 0 is the state: "7 (a) b) S 1" gives "S" and
// "1". An unreadable file gives none.
std::vector<std::string> proc_stat_fields(const std::string& stat_path)
{
    std::ifstream stat(stat_path);
    const std::string text((std::istreambuf_iterator<char>(stat)), std::istreambuf_iterator<char>());
    // The command name may hold spaces and parentheses.
    const auto paren = text.rfind(')');
    std::vector<std::string> fields;
    if (paren == std::string::npos)
        return fields;
    std::istringstream rest(text.substr(paren + 1));
    for (std::string field; rest >> field;)
        fields.push_back(field);
    return fields;
}

char process_state(pid_t pid)
{
    const auto fields = proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
    return fields.empty() ? '\0' : fields[0][0];
}

// Samples every 5 ms for up to 20 s, so a shorter-lived state can be missed.
bool wait_for_state(pid_t pid, char state)
{
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (process_state(pid) != state) {
        if (std::chrono::steady_clock::now() > limit)
            return false;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    return true;
}

}  // namespace test_support
