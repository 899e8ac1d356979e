#include "support/platform/program_folder.h"

#include <gtest/gtest.h>

#include <ostream>

namespace {

struct PrefixCase {
    const char* name;
    std::wstring path;
    std::wstring expected;
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const PrefixCase& c) { return os << c.name; }

class FinalPathPrefix : public ::testing::TestWithParam<PrefixCase> {};

TEST_P(FinalPathPrefix, Strips)
{
    // Compared as a plain bool, so a failure shows the row name and not the two wide strings.
    EXPECT_TRUE(platform::strip_final_path_prefix(GetParam().path) == GetParam().expected);
}

INSTANTIATE_TEST_SUITE_P(
    Paths, FinalPathPrefix,
    ::testing::Values(PrefixCase{"drive", L"\\\\?\\C:\\Tools\\Redivovod", L"C:\\Tools\\Redivovod"},
                      PrefixCase{"drive_root", L"\\\\?\\D:\\", L"D:\\"},
                      PrefixCase{"unc", L"\\\\?\\UNC\\server\\share\\dir", L"\\\\server\\share\\dir"},
                      PrefixCase{"volume_guid_kept", L"\\\\?\\Volume{1234}\\dir", L"\\\\?\\Volume{1234}\\dir"},
                      PrefixCase{"no_colon_after_letter_kept", L"\\\\?\\CX\\dir", L"\\\\?\\CX\\dir"},
                      PrefixCase{"prefix_alone_kept", L"\\\\?\\", L"\\\\?\\"},
                      PrefixCase{"plain_path_kept", L"C:\\Tools", L"C:\\Tools"},
                      PrefixCase{"plain_unc_kept", L"\\\\server\\share", L"\\\\server\\share"},
                      PrefixCase{"empty", L"", L""}),
    [](const ::testing::TestParamInfo<PrefixCase>& info) { return std::string(info.param.name); });

}  // namespace
