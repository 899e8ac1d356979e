/*
 * Checks how processes are listed, described and ended, using real processes. The parameterised
 * tests start a copy of the helper under a chosen file name, find its id in the listing, describe
 * it with process_info and hand that description to terminate_process. A description joins an id
 * to a start time, so the tests also cover descriptions that no longer fit a live process. Errors
 * are compared by kind, through kind_of.
 */
#include "support/platform/process_list.h"

#include "../test_support.h"
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <algorithm>
#include <functional>
#include <memory>

using namespace platform;
using test_support::Child;

namespace {

// Catches ProcessError alone. If the call throws nothing, the recorded failure fails the test even
// where the caller expects Other.
ProcessError::Kind kind_of(const std::function<void()>& call)
{
    try {
        call();
    } catch (const ProcessError& e) {
        return e.kind();
    }
    ADD_FAILURE() << "no ProcessError";
    return ProcessError::Kind::Other;
}

// A wait of zero only polls: a process handle is signalled once its process has ended.
bool has_ended(const Child& child) { return WaitForSingleObject(child.handle(), 0) == WAIT_OBJECT_0; }

TEST(ProcessList, IdsAreAscendingAndHoldThisProcess)
{
    const std::vector<ProcessId> ids = process_ids();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // In a sorted list equal ids stand side by side, so comparing neighbours finds every
    // duplicate.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id listed twice";
    EXPECT_NE(std::find(ids.begin(), ids.end(), GetCurrentProcessId()), ids.end());
}

TEST(ProcessList, InfoOfThisProcess)
{
    const ProcessInfo info = process_info(GetCurrentProcessId());
    EXPECT_EQ(info.pid, GetCurrentProcessId());
    EXPECT_EQ(info.image_name, "test_process_list_win32.exe");
    EXPECT_NE(info.start_time, 0u);
    EXPECT_EQ(process_info(GetCurrentProcessId()).start_time, info.start_time);
}

struct ImageCase {
    const char* name;
    std::wstring exe_name;
};

// GoogleTest finds this by argument-dependent lookup, so it must stay in the namespace of
// ImageCase.
void PrintTo(const ImageCase& row, std::ostream* out) { *out << row.name; }

class AdbCopies : public ::testing::TestWithParam<ImageCase> {
protected:
    std::unique_ptr<Child> start_copy()
    {
        const std::wstring exe = dir_.path().wstring() + L"\\" + GetParam().exe_name;
        EXPECT_TRUE(CopyFileW(test_support::helper_program().c_str(), exe.c_str(), FALSE));
        return std::make_unique<Child>(exe, std::vector<std::wstring>{L"sleep"});
    }
    // Outlives the child, which is a local of the test body and runs from an executable in this
    // folder.
    test_support::TempDir dir_;
};

TEST_P(AdbCopies, ListedUnderItsImageNameAndTerminated)
{
    auto child = start_copy();
    const std::vector<ProcessId> ids = process_ids();
    ASSERT_NE(std::find(ids.begin(), ids.end(), child->pid()), ids.end());
    const ProcessInfo info = process_info(child->pid());
    EXPECT_EQ(info.image_name, test_support::utf8(GetParam().exe_name));
    terminate_process(info);
    EXPECT_TRUE(child->wait().has_value());
}

TEST_P(AdbCopies, ProcessWithAnotherStartTimeIsGoneAndLeftRunning)
{
    auto child = start_copy();
    ProcessInfo info = process_info(child->pid());
    // One unit is enough: the same id with another start time stands for another process.
    info.start_time += 1;
    EXPECT_EQ(kind_of([&] { terminate_process(info); }), ProcessError::Kind::Gone);
    EXPECT_FALSE(has_ended(*child));
}

TEST_P(AdbCopies, FinishedProcessIsGone)
{
    ProcessInfo info;
    {
        auto child = start_copy();
        info = process_info(child->pid());
        TerminateProcess(child->handle(), 0);
        ASSERT_TRUE(child->wait().has_value());
    }
    EXPECT_EQ(kind_of([&] { process_info(info.pid); }), ProcessError::Kind::Gone);
    EXPECT_EQ(kind_of([&] { terminate_process(info); }), ProcessError::Kind::Gone);
}

INSTANTIATE_TEST_SUITE_P(Names, AdbCopies,
                         ::testing::Values(ImageCase{"lower_case", L"adb.exe"}, ImageCase{"upper_case", L"ADB.EXE"}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST(ProcessList, IdBeyondTheSystemRangeIsGone)
{
    // This needs 41 bits. Cut to a 32-bit DWORD it would become 0, a different id.
    const ProcessId beyond = ProcessId{1} << 40;
    EXPECT_EQ(kind_of([&] { process_info(beyond); }), ProcessError::Kind::Gone);
    EXPECT_EQ(kind_of([&] { terminate_process(ProcessInfo{beyond, "adb.exe", 1}); }), ProcessError::Kind::Gone);
}

}  // namespace
