/*
 * Tests the loading of shared libraries and the search for a file in the PATH folders. The loading
 * tests use one of the fake USB libraries, a library known to the dynamic linker, and paths that
 * must fail. The search tests build three temporary folders, place files or folders in them as a
 * table row says, set PATH from the row's template and compare the path found. PATH and the
 * working folder belong to the whole process, so the fixture saves both and puts them back.
 */
#include "support/platform/shared_library.h"

#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <optional>
#include <string>
#include <vector>

namespace {

// ------------------------------------------------------------ loading

struct LoadCase {
    const char* name;
    std::string path;
    bool loads;
};

// GoogleTest finds this by argument type and prints the row's name instead of the bytes of the
// structure.
void PrintTo(const LoadCase& row, std::ostream* os)
{
    *os << row.name;
}

// The soname has no slash, so the dynamic linker searches for it in its own folders. The last row
// names a file that exists but is plain text, which is a different failure from a missing file.
const LoadCase kLoadCases[] = {
    {"ByPath", FAKE_LIBUSB01_PATH, true},
    {"BySonameThroughTheDynamicLinker", "libusb-1.0.so.0", true},
    {"MissingFile", "/nonexistent/redivovod/libnone.so", false},
    {"NotALibrary", REDIVOVOD_SOURCE_DIR "/tests/usb/CMakeLists.txt", false},
};

class SharedLibraryLoad : public ::testing::TestWithParam<LoadCase> {};

TEST_P(SharedLibraryLoad, LoadsOrGivesNull)
{
    const std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::load(GetParam().path);
    EXPECT_EQ(library != nullptr, GetParam().loads);
}

INSTANTIATE_TEST_SUITE_P(Paths, SharedLibraryLoad, ::testing::ValuesIn(kLoadCases),
                         [](const ::testing::TestParamInfo<LoadCase>& info) { return info.param.name; });

TEST(SharedLibrary, GivesItsSymbolsAndNullForOthers)
{
    const std::unique_ptr<platform::SharedLibrary> library = platform::SharedLibrary::load(FAKE_LIBUSB01_PATH);
    ASSERT_NE(library, nullptr);
    EXPECT_NE(library->symbol("usb_control_msg"), nullptr);
    // This name belongs to the libusb 1.0 interface, which the libusb 0.1 fake does not export.
    EXPECT_EQ(library->symbol("libusb_control_transfer"), nullptr);
}

// ------------------------------------------------------------ PATH search

constexpr const char* kFile = "libcandidate.so";

// Folders 0..2 under a fresh temporary folder; `files` and `folders_named`
// say which hold a regular file or a folder called kFile.
struct SearchCase {
    const char* name;
    std::string path;  // with {0}, {1}, {2} for the folders
    std::vector<int> files;
    std::vector<int> folders_named;
    int expected;  // folder index, or -1 for none
};

void PrintTo(const SearchCase& row, std::ostream* os)
{
    *os << row.name;
}

// In the first row folder 0 is empty while 1 and 2 both hold the file, so the answer is folder 1:
// the earliest match wins, not the earliest folder.
const SearchCase kSearchCases[] = {
    {"FirstFolderHoldingTheFile", "{0}:{1}:{2}", {1, 2}, {}, 1},
    {"FolderOfThatNameIsPassedOver", "{0}:{1}", {1}, {0}, 1},
    {"TrailingSlash", "{0}/", {0}, {}, 0},
    {"NoFolderHoldsIt", "{0}:{1}", {}, {}, -1},
    // An empty entry does not stand for the current folder, which holds the
    // file here.
    {"EmptyEntriesNameNoFolder", ":{1}:", {2}, {}, -1},
};

class PathSearch : public ::testing::TestWithParam<SearchCase> {
protected:
    void SetUp() override
    {
        // mkdtemp writes the generated name over the X characters, so this has to be a writable
        // array and not a pointer to a literal.
        char pattern[] = "/tmp/redivovod-path-XXXXXX";
        ASSERT_NE(mkdtemp(pattern), nullptr);
        root_ = pattern;
        for (int i = 0; i < 3; ++i) ASSERT_EQ(mkdir(folder(i).c_str(), 0700), 0);
        if (const char* path = std::getenv("PATH")) saved_path_ = path;
        char cwd[4096];
        ASSERT_NE(getcwd(cwd, sizeof cwd), nullptr);
        saved_cwd_ = cwd;
        // Folder 2 becomes the current folder, which the row with empty PATH entries relies on.
        ASSERT_EQ(chdir(folder(2).c_str()), 0);
    }
    void TearDown() override
    {
        setenv("PATH", saved_path_.c_str(), 1);
        // The current folder lies inside root_, so the process leaves it before the tree is
        // deleted.
        if (chdir(saved_cwd_.c_str()) != 0) ADD_FAILURE() << "cannot return to " << saved_cwd_;
        std::system(("rm -rf '" + root_ + "'").c_str());
    }
    std::string folder(int i) const { return root_ + "/f" + std::to_string(i); }

    std::string root_;
    std::string saved_path_;
    std::string saved_cwd_;
};

TEST_P(PathSearch, FindsTheFirstRegularFile)
{
    const SearchCase& row = GetParam();
    for (int i : row.files) {
        FILE* f = std::fopen((folder(i) + "/" + kFile).c_str(), "w");
        ASSERT_NE(f, nullptr);
        std::fclose(f);
    }
    for (int i : row.folders_named) ASSERT_EQ(mkdir((folder(i) + "/" + kFile).c_str(), 0700), 0);
    std::string path = row.path;
    for (int i = 0; i < 3; ++i) {
        const std::string mark = "{" + std::to_string(i) + "}";
        // Each mark is three characters long, hence the 3. The loop ends because the folder paths
        // put in contain no braces. "{0}/" becomes the path of f0 with a slash after it.
        for (auto at = path.find(mark); at != std::string::npos; at = path.find(mark)) path.replace(at, 3, folder(i));
    }
    setenv("PATH", path.c_str(), 1);

    const std::optional<std::string> found = platform::find_in_path_folders(kFile);
    if (row.expected < 0) {
        EXPECT_EQ(found, std::nullopt);
    } else {
        EXPECT_EQ(found, folder(row.expected) + "/" + kFile);
    }
}

INSTANTIATE_TEST_SUITE_P(Folders, PathSearch, ::testing::ValuesIn(kSearchCases),
                         [](const ::testing::TestParamInfo<SearchCase>& info) { return info.param.name; });

TEST(PathSearchWithoutPath, FindsNothing)
{
    const char* saved = std::getenv("PATH");
    // The value is copied before unsetenv, since the pointer from getenv need not stay valid once
    // the environment changes.
    const std::string value = saved ? saved : "";
    unsetenv("PATH");
    // A shell is normally found through PATH, so this shows that no built-in list of folders steps
    // in when the variable is unset.
    EXPECT_EQ(platform::find_in_path_folders("sh"), std::nullopt);
    setenv("PATH", value.c_str(), 1);
}

}  // namespace
