/*
 * Checks the process listing, the lookup of one process and its termination against children whose
 * names and states the tests control. The fixture copies /bin/sleep under a chosen name and starts
 * it; a test then asks about its id and ends it, or lets the fixture's helpers judge how it ended.
 * An id alone does not identify a process, so termination takes the whole ProcessInfo, whose start
 * time tells a reused id apart. Cases that need another user go through the helper program.
 */
#include "support/platform/process_list.h"

#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>

using namespace platform;
using test_support::ChildProcess;

namespace {

// Copies of /bin/sleep under chosen names, so the image names are known.
class ProcessList : public ::testing::Test {
protected:
    // The image name is that of the file started, hence a copy for each name. Waiting for the
    // sleeping state gives the new program time to start before a test asks about it.
    std::unique_ptr<ChildProcess> start_as(const std::string& name)
    {
        const std::string path = dir_.file(name);
        std::filesystem::copy_file("/bin/sleep", path, std::filesystem::copy_options::overwrite_existing);
        std::filesystem::permissions(path, std::filesystem::perms::owner_all);
        auto child = std::make_unique<ChildProcess>(path, std::vector<std::string>{"600"});
        EXPECT_TRUE(test_support::wait_for_state(child->pid(), 'S')) << "child did not settle";
        return child;
    }
    // True when the child was still running: it then ends by the signal sent here.
    static bool ends_by_sigterm(ChildProcess& child)
    {
        child.kill(SIGTERM);
        const int status = child.wait();
        return WIFSIGNALED(status) && WTERMSIG(status) == SIGTERM;
    }
    // Hands back the kind of the ProcessError thrown by the action. If nothing is thrown the test
    // fails and Other is only a filler; exceptions of other types pass through.
    static ProcessError::Kind error_kind(const std::function<void()>& action)
    {
        try {
            action();
        } catch (const ProcessError& e) {
            return e.kind();
        }
        ADD_FAILURE() << "no ProcessError";
        return ProcessError::Kind::Other;
    }

    test_support::TempDir dir_;
};

bool contains(const std::vector<ProcessId>& ids, pid_t pid)
{
    return std::find(ids.begin(), ids.end(), static_cast<ProcessId>(pid)) != ids.end();
}

TEST_F(ProcessList, IdsAreAscendingAndIncludeRunningProcesses)
{
    auto adb = start_as("adb");
    const std::vector<ProcessId> ids = process_ids();
    EXPECT_TRUE(std::is_sorted(ids.begin(), ids.end()));
    // is_sorted accepts equal neighbours, as in 1, 2, 2, 3. In a sorted list duplicates stand side
    // by side, so adjacent_find is enough to find them.
    EXPECT_EQ(std::adjacent_find(ids.begin(), ids.end()), ids.end()) << "an id listed twice";
    EXPECT_TRUE(contains(ids, ::getpid()));
    EXPECT_TRUE(contains(ids, adb->pid()));
}

TEST_F(ProcessList, ImageNameIsTheExecutablesFileNameInItsOwnCase)
{
    auto lower = start_as("adb");
    auto upper = start_as("ADB");
    // The suffix belongs to the file name here and must not be cut off.
    auto longer = start_as("adb.exe");
    EXPECT_EQ(process_info(lower->pid()).image_name, "adb");
    EXPECT_EQ(process_info(upper->pid()).image_name, "ADB");
    EXPECT_EQ(process_info(longer->pid()).image_name, "adb.exe");
    EXPECT_EQ(process_info(::getpid()).image_name,
              std::filesystem::read_symlink("/proc/self/exe").filename().string());
}

TEST_F(ProcessList, ImageNameOfADeletedExecutableKeepsItsName)
{
    auto adb = start_as("adb");
    // The process keeps running from the unlinked file, but Linux then adds " (deleted)" to the
    // target of its /proc exe link. That suffix must not reach the image name.
    std::filesystem::remove(dir_.file("adb"));
    EXPECT_EQ(process_info(adb->pid()).image_name, "adb");
}

TEST_F(ProcessList, StartTimeStaysTheSameForTheSameProcess)
{
    auto adb = start_as("adb");
    const ProcessInfo first = process_info(adb->pid());
    EXPECT_EQ(process_info(adb->pid()).start_time, first.start_time);
    EXPECT_NE(first.start_time, 0u);
}

TEST_F(ProcessList, TerminateKillsTheListedProcess)
{
    auto adb = start_as("adb");
    // The info is read just before, so its start time matches and the signal may be sent.
    terminate_process(process_info(adb->pid()));
    const int status = adb->wait();
    ASSERT_TRUE(WIFSIGNALED(status));
    EXPECT_EQ(WTERMSIG(status), SIGKILL);
}

TEST_F(ProcessList, EndedProcessIsGone)
{
    auto adb = start_as("adb");
    const ProcessInfo info = process_info(adb->pid());
    adb->kill(SIGKILL);
    // Reaping frees the id. Without this wait the child would remain a zombie, and the lookup
    // would meet a different kind of error.
    adb->wait();
    EXPECT_EQ(error_kind([&] { process_info(info.pid); }), ProcessError::Kind::Gone);
    EXPECT_EQ(error_kind([&] { terminate_process(info); }), ProcessError::Kind::Gone);
}

TEST_F(ProcessList, IdNowNamingAnotherProcessIsGoneAndSpared)
{
    auto adb = start_as("adb");
    ProcessInfo info = process_info(adb->pid());
    ++info.start_time;  // as if the listed process ended and its id was given again
    // The id still exists, but a start time of 5001 instead of 5000 names a process that is no
    // longer there, so nothing may be signalled.
    EXPECT_EQ(error_kind([&] { terminate_process(info); }), ProcessError::Kind::Gone);
    // Had terminate_process sent its SIGKILL, the status would show that signal instead of
    // SIGTERM.
    EXPECT_TRUE(ends_by_sigterm(*adb)) << "the other process must live on";
}

TEST_F(ProcessList, ExitedUnreapedChildIsAZombie)
{
    ChildProcess child("/bin/true", {});
    ASSERT_TRUE(test_support::wait_for_state(child.pid(), 'Z'));
    EXPECT_EQ(error_kind([&] { process_info(child.pid()); }), ProcessError::Kind::Zombie);
    // Reaped only after the query, as the zombie state lasts until the parent waits.
    child.wait();
}

TEST_F(ProcessList, IdsNoProcessCanHaveAreGone)
{
    // The low 32 bits of 1 << 40 are all zero, so a plain narrowing to a 32-bit pid_t would turn
    // it into 0. It has to be rejected before that.
    for (const ProcessId pid : {ProcessId{0}, ProcessId{1} << 40})
        EXPECT_EQ(error_kind([&] { process_info(pid); }), ProcessError::Kind::Gone) << pid;
}

// The shutdown walk stops at any error but these three kinds: visiting every
// process of the machine must not meet another one.
TEST_F(ProcessList, WalkOverAllProcessesMeetsOnlySkippedKinds)
{
    // Kept unreaped during the walk, so that at least one zombie is among the processes visited.
    auto zombie = std::make_unique<ChildProcess>("/bin/true", std::vector<std::string>{});
    ASSERT_TRUE(test_support::wait_for_state(zombie->pid(), 'Z'));
    for (const ProcessId pid : process_ids()) {
        try {
            // A process may end between the listing and this query, so errors are expected here
            // and only their kind is checked.
            process_info(pid);
        } catch (const ProcessError& e) {
            EXPECT_NE(e.kind(), ProcessError::Kind::Other) << e.what();
        }
    }
}

// Kernel threads run no executable image.
TEST_F(ProcessList, KernelThreadHasAnEmptyImageName)
{
    constexpr unsigned long kKernelThreadFlag = 0x00200000;
    for (const ProcessId pid : process_ids()) {
        const auto fields = test_support::proc_stat_fields("/proc/" + std::to_string(pid) + "/stat");
        // Index 6 is field 9 because the list starts at field 3, after the id and the name. A
        // short list, as from a process that has ended, is skipped before the index is used.
        if (fields.size() < 7 || !(std::stoul(fields[6]) & kKernelThreadFlag))  // field 9: flags
            continue;
        // Kernel workers come and go: one that ended meanwhile proves nothing.
        ProcessInfo info;
        try {
            info = process_info(pid);
        } catch (const ProcessError& e) {
            if (e.kind() == ProcessError::Kind::Gone)
                continue;
            throw;
        }
        EXPECT_EQ(info.image_name, "") << "pid " << pid;
        // One kernel thread is enough to prove the rule.
        return;
    }
    GTEST_SKIP() << "no kernel thread visible";
}

struct AccessCase {
    const char* name;
    const char* operation;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const AccessCase& c) { return os << c.name; }

// ProcessList already brings in ::testing::Test, so only the parameter interface is added;
// TestWithParam would bring in a second copy of that base.
class ProcessOfAnotherUser : public ProcessList, public ::testing::WithParamInterface<AccessCase> {};

// An unprivileged child acts on a process of this (root) test.
TEST_P(ProcessOfAnotherUser, IsAccessDenied)
{
    if (::geteuid() != 0)
        GTEST_SKIP() << "needs root to start a process as another user";
    auto adb = start_as("adb");
    const ProcessInfo info = process_info(adb->pid());
    // The true start time is passed along, so that a refused termination is due to the missing
    // permission and not to a mismatch reported as Gone.
    ChildProcess actor(PLATFORM_HELPER, {"as-user", "65534", GetParam().operation, std::to_string(info.pid),
                                         std::to_string(info.start_time)});
    EXPECT_EQ(actor.read_line(), "error AccessDenied");
    actor.wait();
    EXPECT_TRUE(ends_by_sigterm(*adb));
}

INSTANTIATE_TEST_SUITE_P(Operations, ProcessOfAnotherUser,
                         ::testing::Values(AccessCase{"info", "info"}, AccessCase{"terminate", "terminate"}),
                         [](const ::testing::TestParamInfo<AccessCase>& info) { return std::string(info.param.name); });

}  // namespace
