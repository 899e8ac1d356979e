/*
 * Starts the helper executable by its real path or through symbolic links and checks that the
 * folder it prints is the one holding the real file. Each row picks a route; the test builds the
 * links in a temporary folder, runs the helper with "folder" and compares its first line with the
 * canonical parent path. A separate test calls platform::program_folder() in the test process
 * itself and checks the form of the result.
 */
#include "support/platform/program_folder.h"

#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>

#include <filesystem>

namespace fs = std::filesystem;

namespace {

// How the helper is reached: directly, through a link to the file, through a
// link to its folder, or through a chain of links.
enum class Route { Direct, LinkedFile, LinkedFolder, LinkChain };

struct FolderCase {
    const char* name;
    Route route;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const FolderCase& c) { return os << c.name; }

class ProgramFolder : public ::testing::TestWithParam<FolderCase> {};

TEST_P(ProgramFolder, IsTheFolderThatReallyHoldsTheExecutable)
{
    // Resolved up front, so that links in the build path itself cannot make the expected folder
    // differ from a fully resolved answer.
    const fs::path helper = fs::canonical(PLATFORM_HELPER);
    test_support::TempDir dir;
    fs::path started = helper;
    switch (GetParam().route) {
    case Route::Direct: break;
    case Route::LinkedFile:
        started = dir.path() / "Redivovod";
        fs::create_symlink(helper, started);
        break;
    case Route::LinkedFolder:
        fs::create_directory_symlink(helper.parent_path(), dir.path() / "linked");
        started = dir.path() / "linked" / helper.filename();
        break;
    case Route::LinkChain:
        fs::create_directory_symlink(helper.parent_path(), dir.path() / "linked");
        // Two links have to be resolved here: "first" leads to linked/<helper>, and "linked" is
        // itself a link. Following just the first one would give <temp>/linked, which is not the
        // expected folder.
        fs::create_symlink(dir.path() / "linked" / helper.filename(), dir.path() / "first");
        started = dir.path() / "first";
        break;
    }
    test_support::ChildProcess child(started.string(), {"folder"});
    EXPECT_EQ(child.read_line(), helper.parent_path().string());
    const int status = child.wait();
    EXPECT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0);
}

INSTANTIATE_TEST_SUITE_P(Routes, ProgramFolder,
                         ::testing::Values(FolderCase{"direct", Route::Direct},
                                           FolderCase{"linked_file", Route::LinkedFile},
                                           FolderCase{"linked_folder", Route::LinkedFolder},
                                           FolderCase{"link_chain", Route::LinkChain}),
                         [](const ::testing::TestParamInfo<FolderCase>& info) { return std::string(info.param.name); });

TEST(ProgramFolderOfThisProcess, HasNoTrailingSeparator)
{
    const std::string folder = platform::program_folder();
    ASSERT_FALSE(folder.empty());
    EXPECT_NE(folder.back(), '/');
    // Only the file name is taken from the link to the running executable, so this shows that the
    // returned folder holds a file of that name.
    EXPECT_TRUE(fs::exists(fs::path(folder) / fs::path(fs::read_symlink("/proc/self/exe")).filename()));
}

}  // namespace
