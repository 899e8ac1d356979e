/*
 * Runs the helper's "temp" command in a child whose environment and working folder are controlled,
 * and checks the default candidates and the error given when none is usable. run_temp() sorts the
 * child's output into a Report, which both tests then examine.
 */
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>

#include <sstream>

namespace {

struct Report {
    std::vector<std::string> candidates;
    std::string outcome;
    int status = 0;
};

Report run_temp(const std::vector<std::string>& args, const test_support::SpawnOptions& options)
{
    test_support::ChildProcess child(PLATFORM_HELPER, args, options);
    Report report;
    std::istringstream lines(child.read_rest());
    for (std::string line; std::getline(lines, line);) {
        // The prefix is 10 characters long, so "candidate /tmp" yields "/tmp". Other lines
        // overwrite the outcome, so the last of them stands.
        if (line.rfind("candidate ", 0) == 0)
            report.candidates.push_back(line.substr(10));
        else
            report.outcome = line;
    }
    report.status = child.wait();
    return report;
}

TEST(TempFolderDefaults, FollowTheVariablesInOrder)
{
    test_support::TempDir cwd;
    test_support::SpawnOptions options;
    options.own_environment = true;  // none of the three variables
    options.folder = cwd.path().string();
    const Report report = run_temp({"temp"}, options);
    // The working folder is the last candidate, which is why the child gets a fresh one whose path
    // the test knows.
    const std::vector<std::string> expected{"/tmp", "/var/tmp", "/usr/tmp", cwd.path().string()};
    EXPECT_EQ(report.candidates, expected);
    EXPECT_EQ(report.outcome, "chosen /tmp");
}

TEST(TempFolderDefaults, NoUsableFolderIsAnErrorNamingTheCandidates)
{
    test_support::TempDir dir;
    test_support::SpawnOptions options;
    options.own_environment = true;
    options.environment = {"TMPDIR=" + dir.file("missing")};
    const Report report = run_temp({"temp", "isolated"}, options);
    // Checked before the outcome: with this exit code the defaults were not hidden, so the error
    // expected below cannot be demanded.
    if (WIFEXITED(report.status) && WEXITSTATUS(report.status) == 77)
        GTEST_SKIP() << "no mount namespace for hiding the default folders";
    ASSERT_EQ(report.outcome.rfind("error ", 0), 0u) << report.outcome;
    // The message has to name the folder from the variable as well as the defaults, not just the
    // last one tried.
    for (const std::string& candidate : {dir.file("missing"), std::string("/tmp"), std::string("/var/tmp"),
                                          std::string("/proc")})
        EXPECT_NE(report.outcome.find(candidate), std::string::npos) << report.outcome;
}

}  // namespace
