#include "support/platform/interrupt.h"

#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <stdexcept>

using platform::InterruptHandOver;
using test_support::Child;
using test_support::ChildOptions;

namespace {

TEST(InterruptHandOver, StartsWithNothingPendingAndTheEventClear)
{
    InterruptHandOver hand_over;
    HANDLE event = reinterpret_cast<HANDLE>(hand_over.native_handle());
    ASSERT_NE(event, nullptr);
    EXPECT_EQ(WaitForSingleObject(event, 0), static_cast<DWORD>(WAIT_TIMEOUT));
    EXPECT_EQ(hand_over.take_pending(), 0);
}

TEST(InterruptHandOver, OnlyOneAtATime)
{
    {
        InterruptHandOver first;
        EXPECT_THROW(InterruptHandOver second, std::logic_error);
    }
    InterruptHandOver again;
    EXPECT_EQ(again.take_pending(), 0);
}

// The helper raises Ctrl+C on a console of its own and reports whether the
// event was signalled, the count taken, and the event after.
TEST(InterruptHandOver, CtrlCIsCountedAndSignalled)
{
    ChildOptions options;
    options.creation_flags = CREATE_NEW_CONSOLE;
    Child child(test_support::helper_program(), {L"interrupt"}, options);
    const std::string report = child.read_line();
    if (report.rfind("cannot raise", 0) == 0) GTEST_SKIP() << "no console control events here: " << report;
    EXPECT_EQ(report, "signalled 1 reset");
    EXPECT_EQ(child.wait(), std::optional<DWORD>(0));
}

}  // namespace
