/*
 * Checks how autostart entries are written, replaced and deleted, judged by the text of the
 * .desktop file on disk. The fixture points XDG_CONFIG_HOME at a temporary folder, and the tests
 * look there for what autostart_set() and autostart_delete() did. A test that expects success must
 * create the autostart folder first, because the set call does not. The parameterised cases hand
 * in a program path and compare what follows "Exec=" in the entry.
 */
#include "support/platform/autostart.h"

#include "test_support.h"

#include <gtest/gtest.h>

#include <ostream>

#include <filesystem>
#include <fstream>
#include <sstream>

namespace fs = std::filesystem;

namespace {

// A file that cannot be opened gives an empty string, so a missing entry shows up as a failed
// comparison and not as an exception.
std::string read_file(const fs::path& path)
{
    std::ifstream in(path);
    std::stringstream text;
    text << in.rdbuf();
    return text.str();
}

// Takes the first line that begins with "Exec=" and cuts those 5 characters off; later matches are
// ignored.
std::string exec_line(const fs::path& entry)
{
    std::istringstream lines(read_file(entry));
    for (std::string line; std::getline(lines, line);)
        if (line.rfind("Exec=", 0) == 0)
            return line.substr(5);
    // Distinct from the empty string that a bare "Exec=" line would give.
    return "<none>";
}

// The user's configuration folder is a throw-away one.
class Autostart : public ::testing::Test {
protected:
    fs::path folder() const { return config_.path() / "autostart"; }
    fs::path entry() const { return folder() / "RedivovodTest.desktop"; }

    // Must stay above xdg_, whose initialiser reads this path. Members end in reverse order, so
    // the variable's scope closes before the folder's.
    test_support::TempDir config_;
    test_support::ScopedEnv xdg_{"XDG_CONFIG_HOME", config_.path().string()};
};

TEST_F(Autostart, EntryIsWrittenReplacedAndDeleted)
{
    fs::create_directory(folder());
    ASSERT_TRUE(platform::autostart_set("RedivovodTest", "/opt/redivovod/Redivovod"));
    // The whole file is compared, so the order of the keys and the final line end count too.
    EXPECT_EQ(read_file(entry()), "[Desktop Entry]\n"
                                  "Type=Application\n"
                                  "Name=RedivovodTest\n"
                                  "Exec=/opt/redivovod/Redivovod\n"
                                  "X-GNOME-Autostart-enabled=true\n");
    // Same name, other path: had the new entry been appended to the old one, exec_line() would
    // still find the first path and the next check would fail.
    ASSERT_TRUE(platform::autostart_set("RedivovodTest", "/srv/other/Redivovod"));
    EXPECT_EQ(exec_line(entry()), "/srv/other/Redivovod");
    // Nothing but the entry is left in the folder.
    EXPECT_EQ(std::distance(fs::directory_iterator(folder()), fs::directory_iterator()), 1);

    EXPECT_TRUE(platform::autostart_delete("RedivovodTest"));
    EXPECT_FALSE(fs::exists(entry()));
    // With the entry already deleted, the second call reports false and does not throw.
    EXPECT_FALSE(platform::autostart_delete("RedivovodTest"));
}

TEST_F(Autostart, MissingFolderIsNotCreated)
{
    EXPECT_FALSE(platform::autostart_set("RedivovodTest", "/opt/redivovod/Redivovod"));
    EXPECT_FALSE(fs::exists(folder()));
    EXPECT_FALSE(platform::autostart_delete("RedivovodTest"));
}

TEST_F(Autostart, DefaultFolderIsUnderHomeWhenTheVariableIsRelative)
{
    // Overrides the fixture's value for this test. A relative path is not used, so the folder
    // becomes .config under HOME.
    test_support::ScopedEnv relative("XDG_CONFIG_HOME", std::string("relative/config"));
    test_support::ScopedEnv home("HOME", config_.path().string());
    fs::create_directories(config_.path() / ".config" / "autostart");
    ASSERT_TRUE(platform::autostart_set("RedivovodTest", "/opt/redivovod/Redivovod"));
    EXPECT_TRUE(fs::exists(config_.path() / ".config" / "autostart" / "RedivovodTest.desktop"));
    EXPECT_TRUE(platform::autostart_delete("RedivovodTest"));
}

TEST_F(Autostart, NameThatIsNoPlainFileNameIsRefused)
{
    // With the folder in place, a refusal below comes from the name and not from a missing folder.
    fs::create_directory(folder());
    EXPECT_FALSE(platform::autostart_set("../escaped", "/opt/redivovod/Redivovod"));
    EXPECT_FALSE(platform::autostart_set("", "/opt/redivovod/Redivovod"));
    // "../escaped" inside the autostart folder would land here, one level up.
    EXPECT_FALSE(fs::exists(config_.path() / "escaped.desktop"));
}

struct ExecCase {
    const char* name;
    std::string path;
    std::string exec;  // as written after "Exec="
};

// Test listings show the row name rather than the bytes.
std::ostream& operator<<(std::ostream& os, const ExecCase& c) { return os << c.name; }

class AutostartExec : public Autostart, public ::testing::WithParamInterface<ExecCase> {};

// For /opt/back\slash/R, quoting turns the one backslash into two and the value's escapes turn
// these into four. A dollar sign becomes \$ and then \\$. A newline gets a single backslash, as
// only the second step writes it; left raw, it would end the line and exec_line() would see half
// the value.
TEST_P(AutostartExec, PathIsQuotedAsOneArgument)
{
    fs::create_directory(folder());
    ASSERT_TRUE(platform::autostart_set("RedivovodTest", GetParam().path));
    EXPECT_EQ(exec_line(entry()), GetParam().exec);
}

// A path with a reserved character is quoted; inside the quotes '"', '`',
// '$' and '\' take a backslash. '%' is doubled. Then the value's own escapes
// double every backslash again.
INSTANTIATE_TEST_SUITE_P(
    Paths, AutostartExec,
    ::testing::Values(ExecCase{"plain", "/opt/r/Redivovod", "/opt/r/Redivovod"},
                      ExecCase{"spaces", "/home/a b/My Tools/Redivovod", R"("/home/a b/My Tools/Redivovod")"},
                      ExecCase{"double_quote", "/opt/say \"hi\"/R", R"("/opt/say \\"hi\\"/R")"},
                      ExecCase{"single_quote", "/opt/it's/R", R"("/opt/it's/R")"},
                      ExecCase{"dollar_and_backtick", "/opt/$HOME/`x`/R", R"("/opt/\\$HOME/\\`x\\`/R")"},
                      ExecCase{"backslash", "/opt/back\\slash/R", R"("/opt/back\\\\slash/R")"},
                      ExecCase{"percent", "/opt/100%/R", "/opt/100%%/R"},
                      ExecCase{"percent_quoted", "/opt/100 %/R", R"("/opt/100 %%/R")"},
                      ExecCase{"newline", "/opt/two\nlines/R", R"("/opt/two\nlines/R")"}),
    [](const ::testing::TestParamInfo<ExecCase>& info) { return std::string(info.param.name); });

}  // namespace
