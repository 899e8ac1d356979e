/*
 * Runs open_lock_file and flock against real processes and real directory entries. The first
 * fixture starts a helper that takes the lock on a path in a temporary folder and waits for its
 * "locked" line, so that each later attempt through fd_ meets a lock held by another process. The
 * second group puts something unsuitable at the lock path, expects a refusal with an exact reason,
 * and compares the path and the victim file with their state before. The last test checks the
 * mode, the close-on-exec flag and the size of a file that was opened.
 */
#include "support/platform/file_lock.h"

#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <signal.h>
#include <sys/prctl.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <future>
#include <iterator>
#include <ostream>
#include <stdexcept>
#include <string>
#include <system_error>

using namespace platform;
using test_support::ChildProcess;

namespace {

// <fcntl.h> declares a struct of the same name in the global namespace.
using platform::flock;

// A second process holding the lock the way the start-up takes it.
class LockHeldElsewhere : public ::testing::Test {
protected:
    void start_holder(bool with_child)
    {
        std::vector<std::string> args{"lock", path_};
        if (with_child)
            args.push_back("with-child");
        holder_ = std::make_unique<ChildProcess>(PLATFORM_HELPER, args);
        std::string line = holder_->read_line();
        if (with_child) {
            // The child's line comes before "locked". For "child 4711", rfind at position 0 tests
            // the prefix and substr(6) leaves "4711".
            ASSERT_EQ(line.rfind("child ", 0), 0u) << line;
            grandchild_ = std::stoi(line.substr(6));
            line = holder_->read_line();
        }
        // This line is the synchronisation point: a test that went on without it could try the
        // lock before the helper has it.
        ASSERT_EQ(line, "locked");
    }
    void kill_holder()
    {
        // SIGKILL cannot be caught, so the holder has no chance to unlock by itself. The wait
        // reaps it, and the status shows that it was still running until this signal.
        holder_->kill(SIGKILL);
        const int status = holder_->wait();
        ASSERT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL);
    }
    ~LockHeldElsewhere() override
    {
        // The guard matters because kill(-1, ...) would signal every process this user may signal.
        // The waitpid can reap the grandchild only once it has been handed to this process.
        if (grandchild_ > 0) {
            ::kill(grandchild_, SIGKILL);
            ::waitpid(grandchild_, nullptr, 0);
        }
        if (fd_ >= 0)
            ::close(fd_);
    }

    // Declared first because path_ is built from it; being destroyed last, the folder also
    // outlives the holder.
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
    // An unlock request returns false as well on this descriptor, which holds no lock.
    EXPECT_FALSE(flock(fd_, LOCK_UN));
}

TEST_F(LockHeldElsewhere, IsGrantedOnceTheHolderIsKilled)
{
    start_holder(false);
    fd_ = open_lock_file(path_);
    // The refusal first shows that the later grant on the same descriptor comes from the holder's
    // death, with no reopening needed.
    ASSERT_FALSE(flock(fd_, LOCK_EX | LOCK_NB));
    kill_holder();
    EXPECT_TRUE(flock(fd_, LOCK_EX | LOCK_NB));
}

TEST_F(LockHeldElsewhere, WaitingLockIsGrantedWhenTheHolderDies)
{
    start_holder(false);
    fd_ = open_lock_file(path_);
    // Without LOCK_NB the call blocks, so it needs its own thread. The future's destructor waits
    // for that thread, so the fixture closes fd_ only after the call has returned.
    auto waiter = std::async(std::launch::async, [this] { return flock(fd_, LOCK_EX); });
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "granted while held";
    kill_holder();
    // The 20 seconds are an upper limit, not a delay: wait_for returns as soon as the lock is
    // granted.
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(20)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(LockHeldElsewhere, ChildOfAKilledHolderKeepsNoLock)
{
    // Orphans come to this process, so the grandchild can be reaped here.
    ASSERT_EQ(::prctl(PR_SET_CHILD_SUBREAPER, 1), 0);
    start_holder(true);
    // The subreaper setting has to be in place by now, since an orphan gets its new parent at the
    // moment the old one dies.
    kill_holder();
    // Signal 0 only checks that the process exists. If the grandchild had ended too, the grant
    // below would say nothing about an inherited lock.
    ASSERT_EQ(::kill(grandchild_, 0), 0) << "the holder's child should still run";
    fd_ = open_lock_file(path_);
    EXPECT_TRUE(flock(fd_, LOCK_EX | LOCK_NB));
}

}  // namespace

namespace {

// What lies at the lock path before the open; the victim is a file of this
// user outside it, which must stay as it is.
enum class AtPath { SymlinkToVictim, SymlinkToNowhere, HardLinkOfVictim, Fifo, Folder, FileOfAnotherUser };

struct UnsafeCase {
    const char* name;
    AtPath at_path;
    // The text expected after "is not used: " in the refusal message.
    const char* reason;
};

std::ostream& operator<<(std::ostream& os, const UnsafeCase& c) { return os << c.name; }

// Gives an empty string when the file cannot be opened, so a removed victim also fails the
// comparison with its old contents.
std::string read_all(const std::string& path)
{
    std::ifstream in(path, std::ios::binary);
    return std::string(std::istreambuf_iterator<char>(in), {});
}

class UnsafeLockPath : public ::testing::TestWithParam<UnsafeCase> {
protected:
    test_support::TempDir dir_;
    std::string path_ = dir_.file("instance.lock");
    std::string victim_ = dir_.file("victim");
};

TEST_P(UnsafeLockPath, IsRefusedAndLeftAsItIs)
{
    const UnsafeCase& c = GetParam();
    std::ofstream(victim_) << "precious";
    switch (c.at_path) {
    case AtPath::SymlinkToVictim: ASSERT_EQ(::symlink(victim_.c_str(), path_.c_str()), 0); break;
    // Nothing creates "made" here; an open that followed the link and created its target would
    // leave it behind for the last check to find.
    case AtPath::SymlinkToNowhere: ASSERT_EQ(::symlink(dir_.file("made").c_str(), path_.c_str()), 0); break;
    case AtPath::HardLinkOfVictim: ASSERT_EQ(::link(victim_.c_str(), path_.c_str()), 0); break;
    case AtPath::Fifo: ASSERT_EQ(::mkfifo(path_.c_str(), 0666), 0); break;
    case AtPath::Folder: ASSERT_EQ(::mkdir(path_.c_str(), 0700), 0); break;
    case AtPath::FileOfAnotherUser:
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a file to another user";
        std::ofstream(path_) << "theirs";
        ASSERT_EQ(::chown(path_.c_str(), 65534, 65534), 0);
        break;
    }
    struct stat before {};
    // lstat describes a symbolic link itself. A stat would follow it, and would fail for the link
    // that leads nowhere.
    ASSERT_EQ(::lstat(path_.c_str(), &before), 0);

    // On a thread, so a FIFO opened for writing fails the test instead of
    // hanging it: a reader releases the waiting open.
    auto opened = std::async(std::launch::async, [this] { return open_lock_file(path_); });
    if (opened.wait_for(std::chrono::seconds(20)) != std::future_status::ready) {
        // With O_NONBLOCK the reading end opens at once even though no writer is there yet. It
        // stays open until the blocked thread has finished.
        const int reader = ::open(path_.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
        opened.wait();
        ::close(reader);
        FAIL() << "the open waited";
    }
    try {
        // get() rethrows here what open_lock_file threw on the other thread.
        const int fd = opened.get();
        ::close(fd);
        ADD_FAILURE() << "opened";
    } catch (const std::system_error& e) {
        // system_error derives from runtime_error, so its handler must come first; otherwise a
        // failed system call would end up in the handler for refusals.
        ADD_FAILURE() << "system error instead of a refusal: " << e.what();
    } catch (const std::runtime_error& e) {
        EXPECT_EQ(std::string(e.what()), "lock file " + path_ + " is not used: " + c.reason);
    }

    struct stat after {};
    ASSERT_EQ(::lstat(path_.c_str(), &after), 0);
    // A changed inode would mean the entry was replaced, a changed size that it was truncated:
    // "theirs" must still have its 6 bytes.
    EXPECT_EQ(after.st_ino, before.st_ino);
    EXPECT_EQ(after.st_mode, before.st_mode);
    EXPECT_EQ(after.st_size, before.st_size);
    EXPECT_EQ(read_all(victim_), "precious");
    EXPECT_FALSE(std::filesystem::exists(dir_.file("made")));
}

INSTANTIATE_TEST_SUITE_P(
    Paths, UnsafeLockPath,
    ::testing::Values(UnsafeCase{"symlink_to_a_file", AtPath::SymlinkToVictim, "it is a symbolic link"},
                      UnsafeCase{"symlink_to_nothing", AtPath::SymlinkToNowhere, "it is a symbolic link"},
                      UnsafeCase{"hard_link_of_a_file", AtPath::HardLinkOfVictim, "it has other names (hard links)"},
                      UnsafeCase{"fifo", AtPath::Fifo, "it is not a regular file"},
                      UnsafeCase{"folder", AtPath::Folder, "it is not a regular file"},
                      UnsafeCase{"file_of_another_user", AtPath::FileOfAnotherUser,
                                 "it belongs to another user (uid 65534)"}),
    [](const ::testing::TestParamInfo<UnsafeCase>& info) { return std::string(info.param.name); });

// The mask drops the file type bits, so 0100600 becomes 0600. A failed fstat gives 0, which
// matches no expected mode.
mode_t mode_of(int fd)
{
    struct stat st {};
    return ::fstat(fd, &st) == 0 ? (st.st_mode & 07777) : 0;
}

// Whatever the umask, and also for a file an earlier start left readable
// by everybody: only its user may open it, so nobody else can hold a lock
// on it.
TEST(LockFileOpen, IsPrivateToItsUserEmptiedAndNotInherited)
{
    test_support::TempDir dir;
    const std::string path = dir.file("instance.lock");
    // With a umask of 0 the kernel removes no permission bits, so the mode seen is the one
    // open_lock_file asked for. The umask belongs to the whole process and is put back right
    // after.
    const mode_t umask_before = ::umask(0);
    const int created = open_lock_file(path);
    ::umask(umask_before);
    EXPECT_EQ(mode_of(created), 0600u);
    EXPECT_NE(::fcntl(created, F_GETFD) & FD_CLOEXEC, 0);
    ::close(created);

    std::ofstream(path) << "left over";
    ASSERT_EQ(::chmod(path.c_str(), 0644), 0);
    // The mode argument of open() has no effect on a file that exists, so 0644 can become 0600
    // only by an explicit change.
    const int reopened = open_lock_file(path);
    EXPECT_EQ(mode_of(reopened), 0600u);
    struct stat st {};
    ASSERT_EQ(::fstat(reopened, &st), 0);
    EXPECT_EQ(st.st_size, 0);
    ::close(reopened);
}

}  // namespace
