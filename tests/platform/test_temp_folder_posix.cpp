/*
 * Checks which folders are considered for temporary files, in which order, and which one is
 * chosen. Each test describes a child's environment and working folder in SpawnOptions, and
 * run_temp starts the helper with them and turns its printed lines into a Report. The child gets
 * an environment of its own, so variables set for the test run cannot change the result.
 */
#include "child_process.h"
#include "test_support.h"

#include <gtest/gtest.h>

#include <sys/wait.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <ostream>
#include <sstream>

namespace {

struct Report {
    std::vector<std::string> candidates;
    std::string outcome;
    // The raw wait status, to be read with WIFEXITED and WEXITSTATUS.
    int status = 0;
};

Report run_temp(const std::vector<std::string>& args, const test_support::SpawnOptions& options)
{
    test_support::ChildProcess child(PLATFORM_HELPER, args, options);
    Report report;
    // The output is read to its end before the wait; a child blocked on a full pipe would
    // otherwise never exit.
    std::istringstream lines(child.read_rest());
    for (std::string line; std::getline(lines, line);) {
        // "candidate /tmp" adds "/tmp", as the prefix has 10 characters. Any other line becomes
        // the outcome, and the last such line wins.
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
    // The child's working folder is the last candidate, so a fresh one makes the expected list
    // exact.
    options.folder = cwd.path().string();
    const Report report = run_temp({"temp"}, options);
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
    // Exit code 77 is the helper's sign that it could not hide the default folders; with those
    // still usable no error could be expected.
    if (WIFEXITED(report.status) && WEXITSTATUS(report.status) == 77)
        GTEST_SKIP() << "no mount namespace for hiding the default folders";
    ASSERT_EQ(report.outcome.rfind("error ", 0), 0u) << report.outcome;
    // Each folder only has to occur somewhere in the message, so its order and wording are left
    // open.
    for (const std::string& candidate : {dir.file("missing"), std::string("/tmp"), std::string("/var/tmp"),
                                          std::string("/proc")})
        EXPECT_NE(report.outcome.find(candidate), std::string::npos) << report.outcome;
}

}  // namespace

namespace {

// XDG_RUNTIME_DIR, the user's own folder, comes after the three variables
// and before the folders that every user shares, when it is usable.
enum class Runtime { OwnFolder, FolderOfAnotherUser, RegularFile, Missing, Relative };

struct RuntimeCase {
    const char* name;
    Runtime runtime;
    bool with_tmpdir;
    // Whether the runtime folder must appear among the candidates; an unsuitable one is left out
    // of the list altogether.
    bool used;
};

std::ostream& operator<<(std::ostream& os, const RuntimeCase& c) { return os << c.name; }

class RuntimeFolder : public ::testing::TestWithParam<RuntimeCase> {};

TEST_P(RuntimeFolder, ComesBeforeTheSharedFoldersWhenItIsTheUsersOwn)
{
    const RuntimeCase& c = GetParam();
    test_support::TempDir dir;
    const std::string runtime = dir.file("runtime");
    const std::string tmpdir = dir.file("tmpdir");
    // Made for every row, but the child learns of it only when with_tmpdir adds the variable.
    std::filesystem::create_directory(tmpdir);
    std::string value = runtime;
    switch (c.runtime) {
    case Runtime::OwnFolder: std::filesystem::create_directory(runtime); break;
    case Runtime::FolderOfAnotherUser:
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to give a folder to another user";
        std::filesystem::create_directory(runtime);
        ASSERT_EQ(::chown(runtime.c_str(), 65534, 65534), 0);
        break;
    case Runtime::RegularFile: std::ofstream(runtime) << "not a folder"; break;
    case Runtime::Missing: break;
    case Runtime::Relative:
        // The folder exists and belongs to the user, so the relative path is the only ground for
        // leaving it out.
        std::filesystem::create_directory(runtime);
        value = "runtime";  // names the folder from the child's current folder
        break;
    }
    test_support::SpawnOptions options;
    options.own_environment = true;
    options.folder = dir.path().string();
    options.environment = {"XDG_RUNTIME_DIR=" + value};
    if (c.with_tmpdir)
        options.environment.push_back("TMPDIR=" + tmpdir);
    const Report report = run_temp({"temp"}, options);

    std::vector<std::string> expected;
    if (c.with_tmpdir)
        expected.push_back(tmpdir);
    if (c.used)
        expected.push_back(runtime);
    // The list is built in order of precedence. For own_folder_after_tmpdir it is tmpdir, runtime,
    // /tmp, /var/tmp, /usr/tmp and the working folder.
    expected.insert(expected.end(), {"/tmp", "/var/tmp", "/usr/tmp", dir.path().string()});
    EXPECT_EQ(report.candidates, expected);
    // The first candidate is expected to be usable in every row, so it is the one chosen: /tmp
    // when neither folder above was added.
    EXPECT_EQ(report.outcome, "chosen " + expected.front());
}

INSTANTIATE_TEST_SUITE_P(
    Runtime, RuntimeFolder,
    ::testing::Values(RuntimeCase{"own_folder", Runtime::OwnFolder, false, true},
                      RuntimeCase{"own_folder_after_tmpdir", Runtime::OwnFolder, true, true},
                      RuntimeCase{"folder_of_another_user", Runtime::FolderOfAnotherUser, false, false},
                      RuntimeCase{"regular_file", Runtime::RegularFile, false, false},
                      RuntimeCase{"missing", Runtime::Missing, false, false},
                      RuntimeCase{"relative_path", Runtime::Relative, false, false}),
    [](const ::testing::TestParamInfo<RuntimeCase>& info) { return std::string(info.param.name); });

}  // namespace
