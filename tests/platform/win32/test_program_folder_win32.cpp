/*
 * Checks which folder a program reports as its own. The tests place a copy of the helper in a
 * folder made for the purpose, run it with the program-folder argument and compare the line it
 * prints with that folder. One folder can be spelled in short or long form and in either letter
 * case, so comparisons that ask only for the same folder go through long_form and lower. The
 * length tests build nested folders to bring the executable's resolved path to an exact size.
 */
#include "support/platform/program_folder.h"

#include "../test_support.h"
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cwctype>
#include <memory>
#include <vector>

using test_support::Child;

namespace {

std::wstring lower(std::wstring s)
{
    for (wchar_t& c : s) c = static_cast<wchar_t>(std::towlower(c));
    return s;
}

std::wstring long_form(const std::wstring& path)
{
    // Room for the longest path Windows supports. A result of 0 means failure, and the path then
    // comes back unchanged, so a failed comparison still shows something readable.
    wchar_t buf[32768];
    DWORD n = GetLongPathNameW(path.c_str(), buf, 32768);
    return n == 0 ? path : std::wstring(buf, n);
}

// Where a volume keeps no 8.3 names, Windows gives the long name back. Expected values made here
// follow whichever way the volume is set up.
std::wstring short_form(const std::wstring& path)
{
    wchar_t buf[32768];
    DWORD n = GetShortPathNameW(path.c_str(), buf, 32768);
    return n == 0 ? path : std::wstring(buf, n);
}

// Runs a copy of the helper, named `exe_name`, from `folder`; its report.
std::string folder_reported_from(const std::wstring& folder, const std::wstring& exe_name)
{
    const std::wstring exe = folder + L"\\" + exe_name;
    EXPECT_TRUE(CopyFileW(test_support::helper_program().c_str(), exe.c_str(), FALSE)) << GetLastError();
    Child child(exe, {L"program-folder"});
    std::string line = child.read_line();
    child.wait();
    return line;
}

struct FolderCase {
    const char* name;
    std::wstring folder;
    std::wstring exe_name;
};

void PrintTo(const FolderCase& row, std::ostream* out) { *out << row.name; }

class ProgramFolder : public ::testing::TestWithParam<FolderCase> {
protected:
    test_support::TempDir dir_;
};

TEST_P(ProgramFolder, IsTheShortFormOfTheFolderHoldingTheExecutable)
{
    const std::wstring folder = dir_.path().wstring() + L"\\" + GetParam().folder;
    ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr));
    const std::wstring reported = test_support::wide(folder_reported_from(folder, GetParam().exe_name));

    // Exact on purpose: a long spelling of the same folder would pass the comparison through
    // long_form below, but not this one.
    EXPECT_EQ(reported, short_form(folder));
    EXPECT_EQ(reported.back() == L'\\', false);
    EXPECT_EQ(lower(long_form(reported)), lower(long_form(folder)));
}

INSTANTIATE_TEST_SUITE_P(
    Folders, ProgramFolder,
    ::testing::Values(FolderCase{"plain", L"plain", L"Redivovod.exe"},
                      FolderCase{"long_name_with_spaces", L"Long Folder Name With Spaces", L"Redivovod.exe"},
                      FolderCase{"non_ascii", L"\u7a0b\u5e8f \u76ee\u5f55", L"Redivovod.exe"},
                      FolderCase{"executable_under_another_name", L"renamed", L"another name.exe"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(ProgramFolderLinks, FolderReachedThroughALinkIsTheRealOne)
{
    test_support::TempDir dir;
    const std::wstring real = dir.path().wstring() + L"\\real";
    const std::wstring link = dir.path().wstring() + L"\\link";
    ASSERT_TRUE(CreateDirectoryW(real.c_str(), nullptr));
    ASSERT_TRUE(CopyFileW(test_support::helper_program().c_str(), (real + L"\\Redivovod.exe").c_str(), FALSE));
    // Making a link needs a privilege or developer mode, so a refusal skips the test and does not
    // fail it.
    if (!CreateSymbolicLinkW(link.c_str(), real.c_str(),
                             SYMBOLIC_LINK_FLAG_DIRECTORY | SYMBOLIC_LINK_FLAG_ALLOW_UNPRIVILEGED_CREATE))
        GTEST_SKIP() << "no directory links here (error " << GetLastError() << ")";
    if (GetFileAttributesW((link + L"\\Redivovod.exe").c_str()) == INVALID_FILE_ATTRIBUTES)
        GTEST_SKIP() << "directory links are made but not followed here";
    Child child(link + L"\\Redivovod.exe", {L"program-folder"});
    const std::wstring reported = test_support::wide(child.read_line());
    EXPECT_EQ(lower(long_form(reported)), lower(long_form(real)));
    // Removes the link itself and leaves the folder it points to.
    RemoveDirectoryW(link.c_str());
}

struct LengthCase {
    const char* name;
    size_t resolved_length;  // of the executable's path as the final-path query gives it
    bool accepted;
};

void PrintTo(const LengthCase& row, std::ostream* out) { *out << row.name; }

class ProgramFolderLength : public ::testing::TestWithParam<LengthCase> {};

TEST_P(ProgramFolderLength, ResolvedPathOfAtMost256CharactersIsAccepted)
{
    test_support::TempDir dir;
    const std::wstring exe_name = L"Redivovod.exe";
    // The query gives the path with its "\\?\" prefix.
    const size_t folder_length = GetParam().resolved_length - 4 - 1 - exe_name.size();
    // Expanded first, because a short-named temporary folder would count fewer characters here
    // than in the resolved path.
    std::wstring folder = long_form(dir.path().wstring());
    // The file name has 13 characters, so a resolved length of 256 leaves 256 - 4 - 1 - 13 = 238
    // for the folder, and 257 leaves 239. The margin guarantees room for at least one more
    // separator and name.
    ASSERT_LT(folder.size() + 2, folder_length);
    // Each pass adds a separator and one name. From 50 characters towards 238, the room is 187,
    // then 106, then 25, so the names take 80, 80 and 25. Taking 80 only when more than 100 are
    // free always leaves enough for a last name, and no name exceeds the 255 characters a file
    // system allows.
    while (folder.size() < folder_length) {
        const size_t room = folder_length - folder.size() - 1;
        const size_t part = room > 100 ? 80 : room;
        folder += L"\\" + std::wstring(part, L'd');
        ASSERT_TRUE(CreateDirectoryW(folder.c_str(), nullptr)) << GetLastError();
    }
    ASSERT_EQ(folder.size(), folder_length);
    const std::string reported = folder_reported_from(folder, exe_name);
    if (GetParam().accepted)
        EXPECT_EQ(lower(long_form(test_support::wide(reported))), lower(folder)) << reported;
    else
        EXPECT_EQ(reported.rfind("error ", 0), 0u) << reported;
}

INSTANTIATE_TEST_SUITE_P(Lengths, ProgramFolderLength,
                         ::testing::Values(LengthCase{"at_the_limit", 256, true},
                                           LengthCase{"one_beyond", 257, false}),
                         [](const auto& info) { return std::string(info.param.name); });

}  // namespace
