#include "support/shell_execution.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>
#include <windows.h>

#include <ostream>

// The Windows back end through the real cmd.exe. Exact output bytes come
// from files that the commands type; waits are pings of the loopback
// address, one second apart, or shell_child (shell_child_win32.cpp).
namespace {

// shell_child.exe, which lies beside the test program.
QString shell_child()
{
    wchar_t path[MAX_PATH];
    const DWORD n = GetModuleFileNameW(nullptr, path, MAX_PATH);
    const QString program = QString::fromWCharArray(path, static_cast<int>(n));
    return program.left(program.lastIndexOf(QLatin1Char('\\')) + 1) + QStringLiteral("shell_child.exe");
}

class WindowsShellFixture : public testing::Test {
protected:
    void SetUp() override { ASSERT_TRUE(dir.isValid()); }

    void write(const QString& name, const QByteArray& bytes) const
    {
        QFile file(dir.filePath(name));
        ASSERT_TRUE(file.open(QIODevice::WriteOnly));
        ASSERT_EQ(file.write(bytes), bytes.size());
    }

    QString native(const QString& name) const { return QDir::toNativeSeparators(dir.filePath(name)); }
    QString in_dir(QString command) const
    {
        return command.replace(QStringLiteral("$DIR"), QDir::toNativeSeparators(dir.path()))
            .replace(QStringLiteral("$CHILD"), shell_child());
    }

    QTemporaryDir dir;
};

struct CommandCase {
    const char* name;
    QByteArray typed;  // the bytes of $DIR\typed, when the command types them
    const char* command;
    double timeout;
    int code;
    QString out;
    QString err;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

class WindowsShellCommand : public WindowsShellFixture, public testing::WithParamInterface<CommandCase> {};

const QString kTimeout = QStringLiteral("Execution timeout.");

// Writes "partial" to both streams, then waits about five seconds.
const QByteArray kWaitingScript = "@echo partial\r\n@echo partial 1>&2\r\n@ping -n 6 127.0.0.1 >nul\r\n@echo done\r\n";

TEST_P(WindowsShellCommand, GivesStatusAndStrictUtf8Text)
{
    const CommandCase& c = GetParam();
    write(QStringLiteral("typed"), c.typed);
    write(QStringLiteral("waits.cmd"), kWaitingScript);
    QElapsedTimer clock;
    clock.start();
    const ShellResult result = ShellExecution::exec(in_dir(QString::fromUtf8(c.command)), ShellStream::capture(),
                                                    ShellStream::capture(), c.timeout);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.stdout_text(), c.out);
    EXPECT_EQ(result.stderr_text(), c.err);
    // Hang guard only: every command here is done or cut off long before this.
    EXPECT_LT(clock.elapsed(), 20000);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WindowsShellCommand,
    testing::Values(
        CommandCase{"exit_status_is_reported", "", "echo out& echo err 1>&2& exit 3", 0, 3, "out\r\n", "err \r\n"},
        CommandCase{"line_ends_are_kept", "a\r\nb\n\n", "type $DIR\\typed", 0, 0, "a\r\nb\n\n", ""},
        CommandCase{"invalid_stdout_is_dropped_whole", "ok\xffok", "type $DIR\\typed& echo readable 1>&2& exit 2",
                    0, 2, "", "readable \r\n"},
        CommandCase{"multibyte_text_is_decoded", "\xe4\xb8\xad \xf0\x9f\x98\x80", "type $DIR\\typed", 0, 0,
                    QStringLiteral("中 \U0001F600"), ""},
        CommandCase{"byte_order_mark_is_kept", "\xef\xbb\xbfx", "type $DIR\\typed", 0, 0, QStringLiteral("\uFEFFx"),
                    ""},
        CommandCase{"zero_timeout_waits", "", "$DIR\\waits.cmd", 0, 0, "partial\r\ndone\r\n", "partial \r\n"},
        CommandCase{"limit_not_reached", "", "echo done", 5, 0, "done\r\n", ""},
        CommandCase{"status_one_is_not_a_timeout", "", "exit 1", 5, 1, "", ""},
        CommandCase{"timeout_drops_output", "", "$DIR\\waits.cmd", 0.5, 1, "", kTimeout},
        CommandCase{"script_found_through_pathext", "", "cd /d $DIR& waits", 0.5, 1, "", kTimeout},
        // The shell ends at once; the child writes half a second later.
        CommandCase{"late_output_of_a_background_child", "", "start \"\" /b \"$CHILD\" late 500 late", 5, 0, "late",
                    ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

struct LongCommand {
    const char* name;
    const char* command;
};

void PrintTo(const LongCommand& c, std::ostream* os) { *os << c.name; }

class WindowsShellTimeout : public WindowsShellFixture, public testing::WithParamInterface<LongCommand> {};

TEST_P(WindowsShellTimeout, EndsTheCallNearTheLimit)
{
    write(QStringLiteral("waits.cmd"), kWaitingScript);
    QElapsedTimer clock;
    clock.start();
    const ShellResult result = ShellExecution::exec(in_dir(QString::fromUtf8(GetParam().command)),
                                                    ShellStream::capture(), ShellStream::capture(), 1.0);
    EXPECT_EQ(result.code(), 1);
    EXPECT_EQ(result.stdout_text(), QString());
    EXPECT_EQ(result.stderr_text(), kTimeout);
    EXPECT_GE(clock.elapsed(), 1000);
    EXPECT_LT(clock.elapsed(), 4000);
}

INSTANTIATE_TEST_SUITE_P(
    Commands, WindowsShellTimeout,
    testing::Values(LongCommand{"shell_still_running", "$DIR\\waits.cmd"},
                    // The shell ends at once; its child keeps both pipes open for six seconds.
                    LongCommand{"background_child_holding_the_pipes",
                                "echo partial& start \"\" /b \"$CHILD\" late 6000 late"}),
    [](const testing::TestParamInfo<LongCommand>& info) { return info.param.name; });

TEST_F(WindowsShellFixture, ChildGetsNoneOfTheProgramsInheritableHandles)
{
    SECURITY_ATTRIBUTES attributes{sizeof attributes, nullptr, TRUE};
    const HANDLE event = CreateEventW(&attributes, TRUE, FALSE, nullptr);
    ASSERT_NE(event, nullptr);
    const QString value = QString::number(reinterpret_cast<quintptr>(event));
    const ShellResult result = ShellExecution::exec(in_dir(QStringLiteral("\"$CHILD\" handle ") + value),
                                                    ShellStream::capture(), ShellStream::capture(), 10);
    CloseHandle(event);
    EXPECT_EQ(result.stdout_text(), QStringLiteral("invalid"));
}

TEST_F(WindowsShellFixture, OutputGoesToTheNullDeviceOrADescriptor)
{
    const QString target = native(QStringLiteral("target"));
    const int fd = _wopen(reinterpret_cast<const wchar_t*>(target.utf16()), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_BINARY,
                          _S_IREAD | _S_IWRITE);
    ASSERT_GE(fd, 0);
    const ShellResult to_file = ShellExecution::exec(QStringLiteral("echo to file& echo kept 1>&2"),
                                                     ShellStream::descriptor(fd), ShellStream::capture());
    _close(fd);
    const ShellResult discarded = ShellExecution::exec(QStringLiteral("echo gone& echo gone 1>&2& exit 4"),
                                                       ShellStream::null_device(), ShellStream::null_device());
    EXPECT_EQ(to_file.stdout_text(), QString());
    EXPECT_EQ(to_file.stderr_text(), QStringLiteral("kept \r\n"));
    QFile file(target);
    ASSERT_TRUE(file.open(QIODevice::ReadOnly));
    EXPECT_EQ(file.readAll(), QByteArray("to file\r\n"));
    EXPECT_EQ(discarded.code(), 4);
    EXPECT_EQ(discarded.stdout_text(), QString());
    EXPECT_EQ(discarded.stderr_text(), QString());
}

struct LimitCase {
    const char* name;
    qint64 beyond_limit;  // bytes typed past kShellCaptureLimit
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class WindowsShellCaptureLimit : public WindowsShellFixture, public testing::WithParamInterface<LimitCase> {};

TEST_P(WindowsShellCaptureLimit, KeepsAStreamUpToTheLimit)
{
    const LimitCase& c = GetParam();
    write(QStringLiteral("typed"), QByteArray(static_cast<int>(kShellCaptureLimit + c.beyond_limit), 'a'));
    // The limit is a hang guard: typing 16 MiB takes Wine's cmd about half a minute.
    const ShellResult result = ShellExecution::exec(in_dir(QStringLiteral("type $DIR\\typed")), ShellStream::capture(),
                                                    ShellStream::capture(), 240);
    if (c.beyond_limit > 0) {
        EXPECT_EQ(result.code(), 1);
        EXPECT_EQ(result.stdout_text(), QString());
        EXPECT_EQ(result.stderr_text(), kTimeout);
    } else {
        EXPECT_EQ(result.code(), 0);
        EXPECT_EQ(result.stdout_text()->size(), kShellCaptureLimit);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, WindowsShellCaptureLimit,
                         testing::Values(LimitCase{"at_the_limit", 0}, LimitCase{"one_byte_past_the_limit", 1}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

TEST(WindowsShellStream, ClosedDescriptorIsRefused)
{
    const int fd = _open("NUL", _O_WRONLY);
    _close(fd);
    EXPECT_THROW(ShellExecution::exec(QStringLiteral("echo x"), ShellStream::descriptor(fd)), ShellError);
}

TEST_F(WindowsShellFixture, GivenEnvironmentIsTheWholeEnvironment)
{
    qputenv("REDIVOVOD_TEST_INHERITED", "inherited");
    write(QStringLiteral("fastboot.cmd"), "@echo 0123456789ABCDEF\tfastboot\r\n");
    QProcessEnvironment env;
    env.insert(QStringLiteral("REDIVOVOD_TEST_GIVEN"), QStringLiteral("given"));
    env.insert(QStringLiteral("PATH"), QDir::toNativeSeparators(dir.path()));
    const ShellResult result = ShellExecution::exec(
        QStringLiteral("echo %REDIVOVOD_TEST_GIVEN%^|%REDIVOVOD_TEST_INHERITED%& fastboot devices"),
        ShellStream::capture(), ShellStream::capture(), 5.0, env);
    qunsetenv("REDIVOVOD_TEST_INHERITED");
    EXPECT_EQ(result.stdout_text(), QStringLiteral("given|%REDIVOVOD_TEST_INHERITED%\r\n0123456789ABCDEF\tfastboot\r\n"));
}

TEST(WindowsShellEnvironment, EmptyEnvironmentIsTheCurrentOne)
{
    qputenv("REDIVOVOD_TEST_CURRENT", "current");
    const ShellResult result = ShellExecution::exec(QStringLiteral("echo %REDIVOVOD_TEST_CURRENT%"));
    qunsetenv("REDIVOVOD_TEST_CURRENT");
    EXPECT_EQ(result.stdout_text(), QStringLiteral("current\r\n"));
}

TEST_F(WindowsShellFixture, CommandLineIsTheQuotedProgramSlashCAndTheQuotedCommand)
{
    ASSERT_TRUE(QDir(dir.path()).mkdir(QStringLiteral("a b")));
    const QString shell = dir.filePath(QStringLiteral("a b/shell.exe"));
    ASSERT_TRUE(QFile::copy(shell_child(), shell));
    const QByteArray saved = qgetenv("COMSPEC");
    qputenv("COMSPEC", shell.toUtf8());
    const ShellResult result = ShellExecution::exec(QStringLiteral("echo \"x\" y"));
    qputenv("COMSPEC", saved);
    EXPECT_EQ(result.stdout_text(),
              QLatin1Char('"') + QDir::toNativeSeparators(shell) + QStringLiteral("\"  /c \"echo \"x\" y\""));
}

TEST(WindowsShellStart, ShellThatCannotBeStartedIsAnError)
{
    const QByteArray saved = qgetenv("COMSPEC");
    qputenv("COMSPEC", "C:\\no such folder\\cmd.exe");
    EXPECT_THROW(ShellExecution::exec(QStringLiteral("echo x")), ShellError);
    qputenv("COMSPEC", saved);
    EXPECT_EQ(ShellExecution::exec(QStringLiteral("exit 3")).code(), 3);
}

}  // namespace
