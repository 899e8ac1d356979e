/*
 * Checks loading a library by path and finding a file in the folders of PATH. The loading tests
 * use a small DLL from the test folder and paths that cannot be loaded. For the lookup, a fixture
 * builds four folders in a temporary place, path_value turns the short folder names of a row into
 * a PATH of full paths, and ScopedEnv puts that in the environment before find_in_path_folders is
 * called.
 */
#include "support/platform/shared_library.h"

#include "../test_support.h"
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>

using platform::SharedLibrary;

namespace {

std::string fake_library() { return test_support::utf8(test_support::test_folder() + L"\\platform_fake_library_win32.dll"); }

TEST(SharedLibraryLoad, LoadsByPathAndFindsItsSymbols)
{
    auto library = SharedLibrary::load(fake_library());
    ASSERT_NE(library, nullptr);
    // The lookup gives a bare address. The signature is stated only by this cast and must match
    // the function the DLL exports.
    auto answer = reinterpret_cast<int (*)()>(library->symbol("redivovod_fake_answer"));
    ASSERT_NE(answer, nullptr);
    EXPECT_EQ(answer(), 42);
    EXPECT_EQ(library->symbol("redivovod_no_such_symbol"), nullptr);
}

TEST(SharedLibraryLoad, WhatCannotBeLoadedGivesNull)
{
    test_support::TempDir dir;
    const std::string not_a_library = dir.file("not_a_library.dll");
    // The unnamed stream is destroyed at the end of this statement, so the text is written and the
    // file closed before the load is tried.
    std::ofstream(not_a_library) << "plain text";
    EXPECT_EQ(SharedLibrary::load(dir.file("missing.dll")), nullptr);
    EXPECT_EQ(SharedLibrary::load(not_a_library), nullptr);
    // The byte FF never occurs in UTF-8, so this path has no valid wide form.
    EXPECT_EQ(SharedLibrary::load("C:\\\xFF.dll"), nullptr) << "not UTF-8";
}

// Folders in a row: "a", "b" hold the file, "dir" holds a folder of that
// name, "none" holds nothing; each is joined by ';' into PATH.
struct PathCase {
    const char* name;
    std::string path;
    std::string expected;  // folder whose file is found, or "" for none
};

void PrintTo(const PathCase& row, std::ostream* out) { *out << row.name; }

class PathFolders : public ::testing::TestWithParam<PathCase> {
protected:
    void SetUp() override
    {
        for (const char* folder : {"a", "b", "dir", "none"}) CreateDirectoryW(place(folder).c_str(), nullptr);
        for (const char* folder : {"a", "b"}) std::ofstream(std::filesystem::path(place(folder) + L"\\libusb0.dll")) << "x";
        // A lookup that asked only whether the name exists would stop at this folder.
        CreateDirectoryW((place("dir") + L"\\libusb0.dll").c_str(), nullptr);
    }
    std::wstring place(const std::string& folder) const
    {
        return dir_.path().wstring() + L"\\" + test_support::wide(folder);
    }
    // The row's PATH with each folder name replaced by its full path.
    std::string path_value() const
    {
        std::string out;
        const std::string& spec = GetParam().path;
        // Running while start <= size lets an empty part at the very end count too. For "none;;b"
        // the parts start at 0, 5 and 6, the second one empty, and start then becomes 8, which
        // ends the loop.
        for (size_t start = 0; start <= spec.size();) {
            size_t end = spec.find(';', start);
            if (end == std::string::npos) end = spec.size();
            std::string part = spec.substr(start, end - start);
            // The quotes come off so that place sees the bare name, and go back around the full
            // path, as a quoted PATH entry has them.
            bool quoted = part.size() >= 2 && part.front() == '"';
            if (quoted) part = part.substr(1, part.size() - 2);
            std::string full = part.empty() ? "" : test_support::utf8(place(part));
            // An empty part stays empty and does not become the temporary folder itself. Only the
            // first part starts at 0, so each later one gets a separator.
            out += (start ? ";" : "") + (quoted ? "\"" + full + "\"" : full);
            start = end + 1;
        }
        return out;
    }
    test_support::TempDir dir_;
};

TEST_P(PathFolders, FirstFolderHoldingTheFileWins)
{
    test_support::ScopedEnv path("PATH", path_value());
    const auto found = platform::find_in_path_folders("libusb0.dll");
    if (GetParam().expected.empty()) {
        EXPECT_EQ(found, std::nullopt);
    } else {
        ASSERT_TRUE(found.has_value());
        EXPECT_EQ(*found, test_support::utf8(place(GetParam().expected) + L"\\libusb0.dll"));
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, PathFolders,
                         ::testing::Values(PathCase{"first_of_two", "a;b", "a"}, PathCase{"order_kept", "b;a", "b"},
                                           PathCase{"folders_without_it_skipped", "none;;b", "b"},
                                           PathCase{"folder_of_that_name_skipped", "dir;a", "a"},
                                           PathCase{"quoted_folder", "none;\"b\"", "b"},
                                           PathCase{"nowhere", "none;dir", ""}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
