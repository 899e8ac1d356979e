#include "support/platform/interrupt.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <csignal>
#include <stdexcept>
#include <system_error>

namespace platform {

namespace {

// State shared with the signal handler: only lock-free atomics and a plain
// descriptor written before the handler is installed.
std::atomic<int> g_pending{0};
std::atomic<int> g_write_fd{-1};
std::atomic<bool> g_installed{false};
int g_read_fd = -1;
struct sigaction g_previous {};

static_assert(std::atomic<int>::is_always_lock_free, "signal handler needs lock-free atomics");

extern "C" void on_interrupt(int)
{
    const int saved = errno;
    g_pending.fetch_add(1);
    const int fd = g_write_fd.load();
    // A full pipe is already readable; the count carries the rest.
    if (fd >= 0) {
        [[maybe_unused]] const ssize_t n = ::write(fd, "i", 1);
    }
    errno = saved;
}

}  // namespace

InterruptHandOver::InterruptHandOver()
{
    if (g_installed.exchange(true))
        throw std::logic_error("only one interrupt hand-over may exist");
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC | O_NONBLOCK) != 0) {
        const int err = errno;
        g_installed = false;
        throw std::system_error(err, std::generic_category(), "interrupt pipe");
    }
    g_read_fd = fds[0];
    g_write_fd = fds[1];
    g_pending = 0;

    struct sigaction action {};
    action.sa_handler = on_interrupt;
    sigemptyset(&action.sa_mask);
    // Restart interrupted calls, so a blocking read elsewhere carries on.
    action.sa_flags = SA_RESTART;
    if (::sigaction(SIGINT, &action, &g_previous) != 0) {
        const int err = errno;
        ::close(fds[0]);
        ::close(fds[1]);
        g_read_fd = -1;
        g_write_fd = -1;
        g_installed = false;
        throw std::system_error(err, std::generic_category(), "SIGINT handler");
    }
}

InterruptHandOver::~InterruptHandOver()
{
    ::sigaction(SIGINT, &g_previous, nullptr);
    const int write_fd = g_write_fd.exchange(-1);
    ::close(write_fd);
    ::close(g_read_fd);
    g_read_fd = -1;
    g_installed = false;
}

std::intptr_t InterruptHandOver::native_handle() const { return g_read_fd; }

int InterruptHandOver::take_pending()
{
    char buffer[64];
    while (::read(g_read_fd, buffer, sizeof buffer) > 0) {
    }
    return g_pending.exchange(0);
}

}  // namespace platform
