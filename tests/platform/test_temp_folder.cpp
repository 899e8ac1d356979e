/*
 * Checks how platform::temp_folder() chooses among TMPDIR, TEMP and TMP, and that the choice
 * leaves no files behind. The fixture fills a temporary folder, value() turns a row's names into
 * full paths inside it, and ScopedEnv sets the variables until the test ends. The same row then
 * gives the expected head of platform::temp_folder_candidates().
 */
#include "support/platform/temp_folder.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <fstream>
#include <optional>

namespace {

// Each variable's value is a name inside the case's folder, "" for an empty
// value, or unset. The folder holds the folders "a", "b", "c" and the
// regular file "file".
struct TempCase {
    const char* name;
    std::optional<std::string> tmpdir, temp, tmp;
    std::string chosen;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const TempCase& c) { return os << c.name; }

class TempFolderOrder : public ::testing::TestWithParam<TempCase> {
protected:
    void SetUp() override
    {
        for (const char* sub : {"a", "b", "c"})
            std::filesystem::create_directory(dir_.path() / sub);
        std::ofstream(dir_.file("file")) << "not a folder";
    }
    // Unset and empty values pass through unchanged. Joining "" to the folder would name the
    // case's folder itself, which exists, and the empty case would no longer be tested. A name
    // such as "a" becomes <folder>/a.
    std::optional<std::string> value(const std::optional<std::string>& spec) const
    {
        if (!spec || spec->empty())
            return spec;
        return dir_.file(*spec);
    }

    test_support::TempDir dir_;
};

TEST_P(TempFolderOrder, FirstUsableVariableWins)
{
    const TempCase& c = GetParam();
    test_support::ScopedEnv tmpdir("TMPDIR", value(c.tmpdir));
    test_support::ScopedEnv temp("TEMP", value(c.temp));
    test_support::ScopedEnv tmp("TMP", value(c.tmp));

    EXPECT_EQ(std::filesystem::path(platform::temp_folder()), std::filesystem::path(dir_.file(c.chosen)));

    // The candidates start with the variables that are set and not empty.
    std::vector<std::string> expected;
    // Unusable values are expected in the list too: the row with "missing", "b" and "c" expects
    // all three paths here, although "b" is the one chosen above.
    for (const auto& spec : {c.tmpdir, c.temp, c.tmp})
        if (spec && !spec->empty())
            expected.push_back(*value(spec));
    const std::vector<std::string> candidates = platform::temp_folder_candidates();
    // Must stop the test on failure, because the range below would otherwise run past the end of a
    // shorter list.
    ASSERT_GE(candidates.size(), expected.size());
    EXPECT_EQ(std::vector<std::string>(candidates.begin(), candidates.begin() + expected.size()), expected);
}

INSTANTIATE_TEST_SUITE_P(
    Variables, TempFolderOrder,
    ::testing::Values(TempCase{"tmpdir_before_temp_and_tmp", "a", "b", "c", "a"},
                      TempCase{"temp_before_tmp", std::nullopt, "b", "c", "b"},
                      TempCase{"tmp_alone", std::nullopt, std::nullopt, "c", "c"},
                      TempCase{"missing_folder_skipped", "missing", "b", "c", "b"},
                      TempCase{"empty_value_skipped", "", "", "c", "c"},
                      TempCase{"regular_file_skipped", "file", std::nullopt, "c", "c"},
                      TempCase{"folder_under_a_file_skipped", "file/sub", "file/sub", "a", "a"}),
    [](const ::testing::TestParamInfo<TempCase>& info) { return std::string(info.param.name); });

TEST(TempFolder, ProbeLeavesNothingBehind)
{
    test_support::TempDir dir;
    // TEMP and TMP keep the values they had; TMPDIR is enough because it comes first in the order.
    test_support::ScopedEnv tmpdir("TMPDIR", dir.path().string());
    ASSERT_EQ(std::filesystem::path(platform::temp_folder()), dir.path());
    // The folder was created empty, so a file left over from trying it out would show here.
    EXPECT_TRUE(std::filesystem::is_empty(dir.path()));
}

}  // namespace
