/*
 * Checks the lock between processes: a helper takes it and keeps it until killed, while the test
 * tries the same file. start_holder() waits for the helper's "locked" line, so the attempts after
 * it meet a held lock. kill_holder() ends the helper and reaps it before the test goes on. The
 * fixture's destructor clears up the grandchild and the descriptor.
 */
#include "support/platform/file_lock.h"

#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <future>
#include <string>

using namespace platform;
using test_support::ChildProcess;

namespace {

// <fcntl.h> declares a struct of the same name in the global namespace.
using platform::flock;

// A second process holding the lock the way the start-up takes it.
class LockHeldElsewhere : public ::testing::Test {
protected:
    // With a child, the helper prints two lines in a fixed order: "child 1234", from which
    // substr(6) takes the pid, and then "locked".
    void start_holder(bool with_child)
    {
        std::vector<std::string> args{"lock", path_};
        if (with_child)
            args.push_back("with-child");
        holder_ = std::make_unique<ChildProcess>(PLATFORM_HELPER, args);
        std::string line = holder_->read_line();
        if (with_child) {
            ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
            grandchild_ = std::stoi(line.substr(6));
            line = holder_->read_line();
        }
        ASSERT_EQ(line, "locked");
    }
    void kill_holder()
    {
        // SIGKILL cannot be caught, so the helper releases nothing itself; the system drops the
        // lock when it closes the dead process's files. Once wait() returns, that has happened.
        holder_->kill(SIGKILL);
        const int status = holder_->wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ~LockHeldElsewhere() override
    {
        // The guard matters: kill() with the initial -1 would signal every process this user may
        // signal.
        if (grandchild_ > 0) {
            ::kill(grandchild_, SIGKILL);
            ::waitpid(grandchild_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }

    test_support::TempDir dir_;
    std::string path_ = dir_.file("instance.lock");
    std::unique_ptr<ChildProcess> holder_;
    pid_t grandchild_ = -1;
    int fd_ = -1;
};

TEST_F(LockHeldElsewhere, IsRefusedAtOnce)
{
    start_holder(false);
    fd_ = ::open(path_.c_str(), O_RDWR | O_CLOEXEC);
    ASSERT_GE(fd_, 0);
    EXPECT_FALSE(flock(fd_, LOCK_EX | LOCK_NB));
    EXPECT_FALSE(flock(fd_, LOCK_SH | LOCK_NB));
    // The lock of another process cannot be released from here.
    EXPECT_FALSE(flock(fd_, LOCK_UN));
}

TEST_F(LockHeldElsewhere, IsGrantedOnceTheHolderIsKilled)
{
    start_holder(false);
    // Opened before the kill, which shows that a descriptor once refused can be granted later
    // without opening the file again.
    fd_ = open_lock_file(path_);
    ASSERT_FALSE(flock(fd_, LOCK_EX | LOCK_NB));
    kill_holder();
    EXPECT_TRUE(flock(fd_, LOCK_EX | LOCK_NB));
}

TEST_F(LockHeldElsewhere, WaitingLockIsGrantedWhenTheHolderDies)
{
    start_holder(false);
    fd_ = open_lock_file(path_);
    auto waiter = std::async(std::launch::async, [this] { return flock(fd_, LOCK_EX); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "granted while held";
    kill_holder();
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(LockHeldElsewhere, ChildOfAKilledHolderKeepsNoLock)
{
    // Orphans come to this process, so the grandchild can be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    start_holder(true);
    kill_holder();
    // Signal 0 only tests that the process exists. Were the child gone, the grant below would
    // prove nothing about inherited descriptors.
    ASSERT_EQ(::kill(grandchild_, 0), 0) << "the holder's child should still run";
    fd_ = open_lock_file(path_);
    // A child that had inherited the lock's descriptor would keep the lock alive past the holder's
    // death.
    EXPECT_TRUE(flock(fd_, LOCK_EX | LOCK_NB));
}

}  // namespace
