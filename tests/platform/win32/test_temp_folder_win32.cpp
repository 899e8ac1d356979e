/*
 * Checks which temporary folder is chosen and in what order the candidates come. Where the choice
 * itself is tested, the helper runs in a child process with its own TMPDIR, TEMP and TMP and
 * prints the folder it chose. environment_with takes these three out of the current environment,
 * and chosen_with adds the values wanted. The last test sets the variables in this process instead
 * and reads the candidate list directly.
 */
#include "support/platform/temp_folder.h"

#include "../test_support.h"
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

#include <cwctype>
#include <fstream>

using test_support::Child;
using test_support::ChildOptions;

namespace {

// The test's environment without the three variables, then `extra`.
std::vector<std::wstring> environment_with(const std::vector<std::wstring>& extra)
{
    std::vector<std::wstring> entries;
    wchar_t* block = GetEnvironmentStringsW();
    // The block is a run of null-terminated strings closed by an empty one, so each step goes past
    // the text and its terminator.
    for (const wchar_t* p = block; *p != L'\0'; p += wcslen(p) + 1) {
        std::wstring entry = p;
        // Windows keeps entries such as "=C:=C:\work", whose name itself begins with an equals
        // sign. Searching from index 1 gives "=C:" as the name, where a search from 0 would give
        // an empty one.
        std::wstring name = entry.substr(0, entry.find(L'=', 1));
        // Variable names ignore case on Windows, so "Temp" must be dropped as well. Only the name
        // is raised; the entry is kept as it was.
        for (wchar_t& c : name) c = static_cast<wchar_t>(std::towupper(c));
        if (name != L"TMPDIR" && name != L"TEMP" && name != L"TMP") entries.push_back(entry);
    }
    FreeEnvironmentStringsW(block);
    entries.insert(entries.end(), extra.begin(), extra.end());
    return entries;
}

// What the helper, started with these three variables, chooses.
std::string chosen_with(const std::wstring& tmpdir, const std::wstring& temp, const std::wstring& tmp)
{
    std::vector<std::wstring> extra;
    // An empty argument leaves the variable out altogether, which differs from setting it to an
    // empty value.
    if (!tmpdir.empty()) extra.push_back(L"TMPDIR=" + tmpdir);
    if (!temp.empty()) extra.push_back(L"TEMP=" + temp);
    if (!tmp.empty()) extra.push_back(L"TMP=" + tmp);
    ChildOptions options;
    options.environment = environment_with(extra);
    Child child(test_support::helper_program(), {L"temp-folder"}, options);
    std::string line = child.read_line();
    child.wait();
    return line;
}

// Names in a row: "a" and "b" are folders that exist, "file" is a file,
// "missing" does not exist, "" leaves the variable unset.
struct TempCase {
    const char* name;
    std::wstring tmpdir, temp, tmp;
    std::wstring expected;
};

void PrintTo(const TempCase& row, std::ostream* out) { *out << row.name; }

class TempFolderOrder : public ::testing::TestWithParam<TempCase> {
protected:
    std::wstring place(const std::wstring& name)
    {
        // An empty name must stay empty: joined to the folder it would name the temporary folder
        // itself, and chosen_with would set the variable.
        return name.empty() ? name : dir_.path().wstring() + L"\\" + name;
    }
    void SetUp() override
    {
        CreateDirectoryW(place(L"a").c_str(), nullptr);
        CreateDirectoryW(place(L"b").c_str(), nullptr);
        std::ofstream(std::filesystem::path(place(L"file"))) << "not a folder";
    }
    test_support::TempDir dir_;
};

TEST_P(TempFolderOrder, FirstUsableVariableWins)
{
    const TempCase& c = GetParam();
    EXPECT_EQ(chosen_with(place(c.tmpdir), place(c.temp), place(c.tmp)), test_support::utf8(place(c.expected)));
}

INSTANTIATE_TEST_SUITE_P(
    Variables, TempFolderOrder,
    ::testing::Values(TempCase{"tmpdir_before_temp_and_tmp", L"a", L"b", L"b", L"a"},
                      TempCase{"temp_before_tmp", L"", L"a", L"b", L"a"},
                      TempCase{"tmp_alone", L"", L"", L"b", L"b"},
                      TempCase{"missing_folder_skipped", L"missing", L"missing", L"b", L"b"},
                      TempCase{"file_skipped", L"file", L"a", L"", L"a"}),
    [](const auto& info) { return std::string(info.param.name); });

TEST(TempFolderDefaults, WithoutTheVariablesAWritableDefaultIsChosen)
{
    const std::wstring chosen = test_support::wide(chosen_with(L"", L"", L""));
    ASSERT_FALSE(chosen.empty());
    // The helper's failure line also arrives as text, so it is ruled out before the line is used
    // as a path.
    ASSERT_NE(chosen.rfind(L"error", 0), 0u) << test_support::utf8(chosen);
    const DWORD attributes = GetFileAttributesW(chosen.c_str());
    ASSERT_NE(attributes, INVALID_FILE_ATTRIBUTES);
    EXPECT_TRUE(attributes & FILE_ATTRIBUTE_DIRECTORY);
}

TEST(TempFolderDefaults, CandidatesEndWithTheSystemFoldersAndTheCurrentOne)
{
    test_support::ScopedEnv tmpdir("TMPDIR", "X:\\one");
    // With TEMP absent, the value of TMP has to move up to the second place and leave no gap.
    test_support::ScopedEnv temp("TEMP", std::nullopt);
    test_support::ScopedEnv tmp("TMP", "X:\\three");
    const std::vector<std::string> candidates = platform::temp_folder_candidates();
    ASSERT_GE(candidates.size(), 3u);
    // These folders are made up: the list holds what the variables say, before anything is tried
    // for use.
    EXPECT_EQ(candidates[0], "X:\\one");
    EXPECT_EQ(candidates[1], "X:\\three");
    // getenv gives null for an unset variable, which must not reach std::string. Without a system
    // root the check below is left out.
    const std::string system_root = std::getenv("SYSTEMROOT") ? std::getenv("SYSTEMROOT") : "";
    if (!system_root.empty()) {
        EXPECT_NE(std::find(candidates.begin(), candidates.end(), system_root + "\\Temp"), candidates.end());
    }
    wchar_t current[MAX_PATH];
    GetCurrentDirectoryW(MAX_PATH, current);
    EXPECT_EQ(candidates.back(), test_support::utf8(current));
}

}  // namespace
