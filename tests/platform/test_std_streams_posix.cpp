#include "child_process.h"

#include <gtest/gtest.h>

#include <ostream>

#include <sys/wait.h>

namespace {

// The helper binds the missing streams and checks every one of them; its
// exit code names the first fault.
struct StreamsCase {
    const char* name;
    std::vector<int> closed;
    const char* null_fds;  // the descriptors that must end up on the null device
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const StreamsCase& c) { return os << c.name; }

class MissingStdStreams : public ::testing::TestWithParam<StreamsCase> {};

TEST_P(MissingStdStreams, AreBoundToTheNullDevice)
{
    test_support::SpawnOptions options;
    options.closed = GetParam().closed;
    options.error_to_output = true;
    test_support::ChildProcess child(PLATFORM_HELPER, {"streams", GetParam().null_fds}, options);
    const int status = child.wait();
    ASSERT_TRUE(WIFEXITED(status)) << status;
    EXPECT_EQ(WEXITSTATUS(status), 0);
}

INSTANTIATE_TEST_SUITE_P(
    Started, MissingStdStreams,
    ::testing::Values(StreamsCase{"without_any", {0, 1, 2}, "012"}, StreamsCase{"without_input", {0}, "0"},
                      StreamsCase{"without_output", {1}, "1"}, StreamsCase{"without_error", {2}, "2"},
                      StreamsCase{"without_input_and_error", {0, 2}, "02"},
                      StreamsCase{"without_output_and_error", {1, 2}, "12"}, StreamsCase{"with_all", {}, ""}),
    [](const ::testing::TestParamInfo<StreamsCase>& info) { return std::string(info.param.name); });

}  // namespace
