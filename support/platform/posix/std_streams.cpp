#include "support/platform/std_streams.h"

#include "support/platform/values.h"

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>

namespace platform {

namespace {

void on_broken_pipe(int) {}

}  // namespace

void bind_missing_std_streams()
{
    for (int fd = 0; fd <= 2; ++fd) {
        if (::fcntl(fd, F_GETFD) != -1 || errno != EBADF)
            continue;
        // open() gives the lowest free number, which is `fd` only when the
        // lower ones are taken; place it explicitly.
        const int null_fd = ::open(kNullDevice, O_RDWR);
        if (null_fd < 0)
            continue;  // no null device: nothing better to bind
        if (null_fd != fd) {
            ::dup2(null_fd, fd);
            ::close(null_fd);
        }
    }
}

void survive_broken_pipes()
{
    // A handler, not SIG_IGN: an ignored signal stays ignored across exec,
    // a caught one is reset to the default there.
    struct sigaction action {};
    action.sa_handler = on_broken_pipe;
    sigemptyset(&action.sa_mask);
    action.sa_flags = SA_RESTART;
    ::sigaction(SIGPIPE, &action, nullptr);
}

}  // namespace platform
