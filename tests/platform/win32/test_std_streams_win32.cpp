#include "support/platform/std_streams.h"

#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <ostream>

using test_support::Child;
using test_support::ChildOptions;

namespace {

struct StreamsCase {
    const char* name;
    bool without_std_handles;
    DWORD creation_flags;
    const char* expected_output;  // what reaches the test's pipe
};

void PrintTo(const StreamsCase& row, std::ostream* out) { *out << row.name; }

class StdStreams : public ::testing::TestWithParam<StreamsCase> {};

// The helper reads and writes all three streams after binding the missing
// ones; exit code 0 means every read met the end and every write succeeded.
TEST_P(StdStreams, ReadsMeetTheEndAndWritesSucceed)
{
    ChildOptions options;
    options.without_std_handles = GetParam().without_std_handles;
    options.creation_flags = GetParam().creation_flags;
    Child child(test_support::helper_program(), {L"streams"}, options);
    EXPECT_EQ(child.read_line(), GetParam().expected_output);
    EXPECT_EQ(child.wait(), std::optional<DWORD>(0));
}

INSTANTIATE_TEST_SUITE_P(
    Starts, StdStreams,
    ::testing::Values(StreamsCase{"redirected_streams_are_kept", false, 0, "to standard output"},
                      StreamsCase{"no_handles", true, 0, ""},
                      StreamsCase{"no_handles_and_no_console", true, DETACHED_PROCESS, ""}),
    [](const auto& info) { return std::string(info.param.name); });

}  // namespace
