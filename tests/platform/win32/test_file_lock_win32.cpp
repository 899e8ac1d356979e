/*
 * Checks the file lock between real processes: the helper's "lock" command holds or is refused the
 * lock while this process tries the same path. The fixture supplies the path, opened() collects
 * the descriptors for closing at the end, and holder() returns a child that already has the lock.
 * The helper keeps running until its input is closed or it is killed.
 */
#include "support/platform/file_lock.h"

#include "../test_support.h"
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <io.h>

#include <algorithm>
#include <memory>

using namespace platform;
using test_support::Child;
using test_support::ChildOptions;

namespace {

class ProcessLock : public ::testing::Test {
protected:
    // This body runs before the members are destroyed, so the files are closed before dir_ deletes
    // the folder; an open file could block that.
    ~ProcessLock() override
    {
        for (int fd : fds_) _close(fd);
    }
    int opened()
    {
        fds_.push_back(open_lock_file(path_));
        return fds_.back();
    }
    std::unique_ptr<Child> holder()
    {
        ChildOptions options;
        options.input_pipe = true;
        auto child = std::make_unique<Child>(test_support::helper_program(),
                                             std::vector<std::wstring>{L"lock", test_support::wide(path_)}, options);
        // Waiting for this line avoids a race: without it the test could ask for the lock before
        // the child has taken it.
        EXPECT_EQ(child->read_line(), "locked");
        return child;
    }

    // Must stay ahead of path_, whose initializer uses it.
    test_support::TempDir dir_;
    std::string path_ = dir_.file("instance.lock");
    std::vector<int> fds_;
};

struct HolderEnd {
    const char* name;
    bool killed;
};

void PrintTo(const HolderEnd& row, std::ostream* out) { *out << row.name; }

class LockOfAnotherProcess : public ProcessLock, public ::testing::WithParamInterface<HolderEnd> {};

TEST_P(LockOfAnotherProcess, RefusesUntilThatProcessEnds)
{
    auto child = holder();
    // The start-up opens (and empties) the lock file before it asks for the lock.
    const int fd = opened();
    EXPECT_FALSE(flock(fd, LOCK_EX | LOCK_NB));
    // A shared request has to fail as well, since the holder's lock is exclusive.
    EXPECT_FALSE(flock(fd, LOCK_SH | LOCK_NB));
    if (GetParam().killed)
        TerminateProcess(child->handle(), 1);
    else
        child->close_input();
    // The holder must be gone before the next attempt, as its lock is released no later than the
    // end of its process.
    ASSERT_TRUE(child->wait().has_value());
    EXPECT_TRUE(flock(fd, LOCK_EX | LOCK_NB));
}

INSTANTIATE_TEST_SUITE_P(Ends, LockOfAnotherProcess,
                         ::testing::Values(HolderEnd{"holder_exits", false}, HolderEnd{"holder_is_killed", true}),
                         [](const auto& info) { return std::string(info.param.name); });

TEST_F(ProcessLock, AnotherProcessIsRefusedWhileThisOneHolds)
{
    ASSERT_TRUE(flock(opened(), LOCK_EX | LOCK_NB));
    ChildOptions options;
    options.input_pipe = true;
    Child child(test_support::helper_program(), {L"lock", test_support::wide(path_)}, options);
    EXPECT_EQ(child.read_line(), "refused");
    child.close_input();
    // The helper exits with 1 when it was refused, after its input has ended.
    EXPECT_EQ(child.wait(), std::optional<DWORD>(1));
}

TEST_F(ProcessLock, ChildProcessesDoNotInheritTheLockFile)
{
    const int fd = opened();
    DWORD flags = 0;
    ASSERT_TRUE(GetHandleInformation(reinterpret_cast<HANDLE>(_get_osfhandle(fd)), &flags));
    EXPECT_EQ(flags & HANDLE_FLAG_INHERIT, 0u);

    // A child started with handle inheritance must not keep the lock alive.
    ASSERT_TRUE(flock(fd, LOCK_EX | LOCK_NB));
    // Child starts its process with handle inheritance on, and this one sleeps well past the check
    // below. An inherited copy of the handle would keep the file open after the close.
    Child child(test_support::helper_program(), {L"sleep"});
    _close(fd);
    // The closed descriptor is dropped from the list, or the destructor would close it again, by
    // then perhaps as the number of the newly opened file.
    fds_.erase(std::find(fds_.begin(), fds_.end(), fd));
    EXPECT_TRUE(flock(opened(), LOCK_EX | LOCK_NB));
}

TEST_F(ProcessLock, PathIsTakenAsUtf8)
{
    // Set before opened(), which reads path_. If the bytes were taken in another code page, the
    // file would get a different name and the wide lookup below would miss it.
    path_ = test_support::utf8((dir_.path() / L"\u9501 Redivovod \u00e9.lock").wstring());
    ASSERT_TRUE(flock(opened(), LOCK_EX | LOCK_NB));
    EXPECT_NE(GetFileAttributesW(test_support::wide(path_).c_str()), INVALID_FILE_ATTRIBUTES);
}

}  // namespace
