/*
 * Checks that interrupts are counted and make a pollable handle readable while an
 * InterruptHandOver lives. The tests send real SIGINTs to their own process, watch the handle with
 * poll() and collect the count with take_pending(), which also resets the handle. Signal handling
 * is shared by the whole process, so only one such object may live at a time and each test ends
 * its own before the next begins.
 */
#include "support/platform/interrupt.h"

#include "child_process.h"

#include <gtest/gtest.h>

#include <ostream>

#include <poll.h>
#include <pthread.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <stdexcept>
#include <sys/syscall.h>
#include <thread>

using platform::InterruptHandOver;

namespace {

// A timeout of 0 looks without waiting. A timeout and a poll() error both give false.
bool readable(const InterruptHandOver& handover, int timeout_ms)
{
    pollfd p{static_cast<int>(handover.native_handle()), POLLIN, 0};
    return ::poll(&p, 1, timeout_ms) == 1 && (p.revents & POLLIN);
}

struct RaiseCase {
    const char* name;
    int raises;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const RaiseCase& c) { return os << c.name; }

class Interrupt : public ::testing::TestWithParam<RaiseCase> {};

TEST_P(Interrupt, IsCountedAndSignalsTheHandle)
{
    InterruptHandOver handover;
    EXPECT_FALSE(readable(handover, 0));
    // raise() returns after the handler has run, so the count is complete when the loop ends.
    // Nobody reads the handle meanwhile, so even 100000 signals must neither block the handler nor
    // lose a count.
    for (int i = 0; i < GetParam().raises; ++i)
        ASSERT_EQ(::raise(SIGINT), 0);
    EXPECT_TRUE(readable(handover, 10000));
    EXPECT_EQ(handover.take_pending(), GetParam().raises);
    EXPECT_FALSE(readable(handover, 0)) << "taking the interrupts resets the handle";
    EXPECT_EQ(handover.take_pending(), 0);
}

INSTANTIATE_TEST_SUITE_P(Raised, Interrupt,
                         ::testing::Values(RaiseCase{"once", 1}, RaiseCase{"twice", 2}, RaiseCase{"many", 100000}),
                         [](const ::testing::TestParamInfo<RaiseCase>& info) { return std::string(info.param.name); });

TEST(InterruptHandOverLife, OnlyOneAtATime)
{
    {
        InterruptHandOver first;
        EXPECT_THROW(InterruptHandOver second, std::logic_error);
    }
    // Also shows that the refused second object left nothing behind that would block a new one.
    InterruptHandOver again;  // the first one is gone
    ::raise(SIGINT);
    EXPECT_EQ(again.take_pending(), 1);
}

// Does nothing; its address is what the test below recognises.
void previous_handler(int) {}

TEST(InterruptHandOverLife, EndingRestoresThePreviousHandler)
{
    struct sigaction mine {}, old {}, now {};
    mine.sa_handler = previous_handler;
    sigemptyset(&mine.sa_mask);
    ASSERT_EQ(::sigaction(SIGINT, &mine, &old), 0);
    { InterruptHandOver handover; }
    // One call does both: it puts back the handler from before the test and stores in now the one
    // that the ended object left installed.
    ASSERT_EQ(::sigaction(SIGINT, &old, &now), 0);
    EXPECT_EQ(now.sa_handler, previous_handler);
}

// A read that blocks on another thread when the interrupt arrives carries on
// and gets its data instead of failing.
TEST(InterruptHandOverLife, BlockedReadElsewhereResumes)
{
    InterruptHandOver handover;
    int fds[2];
    ASSERT_EQ(::pipe(fds), 0);
    std::promise<pid_t> tid;
    auto reader = std::async(std::launch::async, [&] {
        // Hands over the kernel's thread id, which both the /proc path and tgkill need.
        tid.set_value(static_cast<pid_t>(::syscall(SYS_gettid)));
        char c = 0;
        const ssize_t n = ::read(fds[0], &c, 1);
        // An interrupted read would return -1 and show up as '!'.
        return n == 1 ? c : '!';
    });
    const pid_t reader_tid = tid.get_future().get();
    // Wait until the reader sleeps in its read.
    const auto limit = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    for (;;) {
        const auto fields = test_support::proc_stat_fields("/proc/self/task/" + std::to_string(reader_tid) + "/stat");
        if (!fields.empty() && fields[0] == "S")
            break;
        ASSERT_LT(std::chrono::steady_clock::now(), limit);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // Aims at the reader's thread: raise() would hit this one, and kill() leaves the choice of
    // thread to the system.
    ASSERT_EQ(::syscall(SYS_tgkill, ::getpid(), reader_tid, SIGINT), 0);
    ASSERT_TRUE(readable(handover, 10000));
    // Written only after the interrupt was seen, so the read had no data when the signal came.
    ASSERT_EQ(::write(fds[1], "x", 1), 1);
    ASSERT_EQ(reader.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_EQ(reader.get(), 'x');
    EXPECT_EQ(handover.take_pending(), 1);
    ::close(fds[0]);
    ::close(fds[1]);
}

}  // namespace
