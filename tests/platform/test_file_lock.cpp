/*
 * Checks the platform flock() inside one process by opening the same file several times and
 * letting the opens compete. A lock belongs to one open of the file, so two opens in a test
 * conflict as two programs would. Files from opened() are closed by the fixture, while those from
 * open_file() are left to the test. The parameterised part runs single flag values against a file
 * that nobody has locked.
 */
#include "support/platform/file_lock.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <chrono>
#include <cstdio>
#include <future>
#include <system_error>

using namespace platform;

namespace {

// <fcntl.h> declares a struct of the same name in the global namespace.
using platform::flock;

// One file, opened as often as a case needs: every open is its own
// description (its own handle on Windows).
class FileLock : public ::testing::Test {
protected:
    // Mode "a+" creates the file when it is absent and never empties it, so repeated opens reach
    // the same file. The check is an EXPECT because gtest's fatal assertions need a function that
    // returns void.
    std::FILE* open_file()
    {
        std::FILE* f = std::fopen(path_.c_str(), "a+");
        EXPECT_NE(f, nullptr) << path_;
        return f;
    }
    // The body runs before the members are destroyed, so the files are closed while dir_ still
    // exists.
    ~FileLock() override
    {
        for (std::FILE* f : opened_)
            std::fclose(f);
    }
    // The fixture owns the result: a test that closed it itself would cause a second fclose() in
    // the destructor.
    std::FILE* opened()
    {
        opened_.push_back(open_file());
        return opened_.back();
    }

    test_support::TempDir dir_;
    // Built from dir_, so it has to be declared after it.
    std::string path_ = dir_.file("target.lock");
    std::vector<std::FILE*> opened_;
};

TEST_F(FileLock, ExclusiveLockRefusesASecondOpenOfTheSameFile)
{
    std::FILE* first = opened();
    std::FILE* second = opened();
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
    // LOCK_NB turns the conflict into an immediate false. Without it the call would wait for a
    // lock held by this same thread and never return.
    EXPECT_FALSE(flock(second, LOCK_EX | LOCK_NB));
    EXPECT_FALSE(flock(second, LOCK_SH | LOCK_NB));
}

TEST_F(FileLock, SharedLocksCoexistButKeepAnExclusiveOneOut)
{
    std::FILE* first = opened();
    std::FILE* second = opened();
    std::FILE* third = opened();
    ASSERT_TRUE(flock(first, LOCK_SH | LOCK_NB));
    EXPECT_TRUE(flock(second, LOCK_SH | LOCK_NB));
    EXPECT_FALSE(flock(third, LOCK_EX | LOCK_NB));
}

TEST_F(FileLock, EmptyFileIsLockedAsAWhole)
{
    std::FILE* first = opened();
    // Moving to the end makes ftell() give the file size, which must be 0 here: a lock that
    // covered only existing bytes would cover nothing.
    std::fseek(first, 0, SEEK_END);
    ASSERT_EQ(std::ftell(first), 0L);
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
    EXPECT_FALSE(flock(opened(), LOCK_EX | LOCK_NB));
}

TEST_F(FileLock, ClosingTheLockingFileReleasesIt)
{
    // Taken from open_file() and not opened(), because the test closes this one itself.
    std::FILE* first = open_file();
    std::FILE* second = opened();
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
    std::fclose(first);
    EXPECT_TRUE(flock(second, LOCK_EX | LOCK_NB));
}

TEST_F(FileLock, UnlockReleasesOnlyWhatThisFileLocked)
{
    std::FILE* first = opened();
    std::FILE* second = opened();
    // An unlock with nothing held is answered by false, so the return value tells whether a lock
    // was really released.
    EXPECT_FALSE(flock(first, LOCK_UN)) << "nothing locked yet";
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
    EXPECT_FALSE(flock(second, LOCK_UN)) << "the other open holds the lock";
    EXPECT_FALSE(flock(second, LOCK_EX | LOCK_NB)) << "a refused unlock leaves the lock in place";
    EXPECT_TRUE(flock(first, LOCK_UN));
    EXPECT_FALSE(flock(first, LOCK_UN)) << "already unlocked";
    EXPECT_TRUE(flock(second, LOCK_EX | LOCK_NB));
}

TEST_F(FileLock, OnlyTheExactUnlockValueUnlocks)
{
    std::FILE* first = opened();
    std::FILE* second = opened();
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
#ifdef _WIN32
    // Goes to LockFileEx, whose answer to bits it does not know is the system's own.
    flock(first, LOCK_UN | 16);
#else
    EXPECT_FALSE(flock(first, LOCK_UN | 16));
#endif
    // The refused value must also have no effect: the second open is still kept out.
    EXPECT_FALSE(flock(second, LOCK_EX | LOCK_NB)) << "still locked";
}

TEST_F(FileLock, WaitingLockIsGrantedWhenTheHolderUnlocks)
{
    std::FILE* first = opened();
    std::FILE* second = opened();
    ASSERT_TRUE(flock(first, LOCK_EX | LOCK_NB));
    // Without LOCK_NB the call blocks, so it needs a thread of its own while this one holds the
    // lock.
    auto waiter = std::async(std::launch::async, [second] { return flock(second, LOCK_EX); });
    // A timeout is the good result here. A passing run spends these 200 ms in full, whereas the 10
    // seconds below are only an upper bound.
    EXPECT_EQ(waiter.wait_for(std::chrono::milliseconds(200)), std::future_status::timeout) << "granted while held";
    ASSERT_TRUE(flock(first, LOCK_UN));
    ASSERT_EQ(waiter.wait_for(std::chrono::seconds(10)), std::future_status::ready);
    EXPECT_TRUE(waiter.get());
}

TEST_F(FileLock, DescriptorThatIsNotOpenIsAnError)
{
    std::FILE* f = open_file();
    // Keeps the number beyond the fclose(). The test opens nothing afterwards, so the number still
    // names no open file when it is used.
    const int fd = _fd(f);
    std::fclose(f);
    // A bad descriptor throws, unlike a lock held by someone else, which gives false. Callers can
    // thus tell an error from a refusal.
    EXPECT_THROW(flock(fd, LOCK_EX | LOCK_NB), std::system_error);
    EXPECT_THROW(flock(fd, LOCK_UN), std::system_error);
    EXPECT_THROW(flock(-1, LOCK_EX | LOCK_NB), std::system_error);
}

TEST_F(FileLock, FdOfANumberIsTheNumber)
{
    std::FILE* f = opened();
    // _fd() takes a FILE* or a number and passes a number through, which is why flock() can be
    // called with either.
    EXPECT_EQ(_fd(_fd(f)), _fd(f));
    EXPECT_TRUE(flock(_fd(f), LOCK_EX | LOCK_NB));
}

TEST_F(FileLock, LockFileIsCreatedAndEmptied)
{
    // Leaves 9 bytes in the file, so that the size of 0 checked below proves that open_lock_file()
    // emptied it.
    std::FILE* f = std::fopen(path_.c_str(), "w");
    ASSERT_NE(f, nullptr);
    std::fputs("left over", f);
    std::fclose(f);
    const int fd = open_lock_file(path_);
    EXPECT_TRUE(flock(fd, LOCK_EX | LOCK_NB));
    EXPECT_EQ(std::filesystem::file_size(path_), 0u);
    EXPECT_FALSE(flock(opened(), LOCK_EX | LOCK_NB));
    EXPECT_TRUE(flock(fd, LOCK_UN));
    // The descriptor never went through opened(), so the fixture does not close it.
    test_support::close_fd(fd);
}

TEST_F(FileLock, LockFileThatCannotBeOpenedNamesItsPath)
{
    // The parent folder is never created, so the file cannot be created either.
    const std::string bad = dir_.file("no-such-folder") + "/x.lock";
    try {
        open_lock_file(bad);
        FAIL() << "opened " << bad;
    } catch (const std::system_error& e) {
        EXPECT_NE(std::string(e.what()).find(bad), std::string::npos) << e.what();
    }
}

struct FlagCase {
    const char* name;
    // Passed to flock() unchanged, so a row may hold combinations that are no valid request.
    int flags;
    bool granted;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const FlagCase& c) { return os << c.name; }

class LockFlags : public FileLock, public ::testing::WithParamInterface<FlagCase> {};

// Each row gets a new fixture and so a new file. With no other holder, the rows without LOCK_NB
// return at once too. Values that make no valid request are expected to give false, not an
// exception.
TEST_P(LockFlags, OnAFileNobodyLocks)
{
    EXPECT_EQ(flock(opened(), GetParam().flags), GetParam().granted);
}

INSTANTIATE_TEST_SUITE_P(
    Values, LockFlags,
    ::testing::Values(FlagCase{"shared_waiting", LOCK_SH, true}, FlagCase{"shared_at_once", LOCK_SH | LOCK_NB, true},
                      FlagCase{"exclusive_waiting", LOCK_EX, true},
                      FlagCase{"exclusive_at_once", LOCK_EX | LOCK_NB, true},
                      FlagCase{"unlock_without_lock", LOCK_UN, false}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });

#ifndef _WIN32
// On Windows these go to LockFileEx unchanged, and its answer to bits it
// does not know is the system's own.
INSTANTIATE_TEST_SUITE_P(
    UnknownBits, LockFlags,
    ::testing::Values(FlagCase{"unknown_bit_4", 4, false}, FlagCase{"unknown_bit_8", 8, false},
                      FlagCase{"unlock_bits_with_exclusive", LOCK_UN | LOCK_EX, false},
                      FlagCase{"unlock_bits_with_more", LOCK_UN | 16, false}, FlagCase{"all_bits", -1, false}),
    [](const ::testing::TestParamInfo<FlagCase>& info) { return std::string(info.param.name); });
#endif

}  // namespace
