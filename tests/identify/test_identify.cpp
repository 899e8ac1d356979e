#include "fake_tools.h"
#include "monitor/main_window.h"
#include "support/shell_execution.h"

#include "mes_standin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QElapsedTimer>
#include <QFile>

#include <arpa/inet.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <future>
#include <mutex>
#include <ostream>
#include <string>
#include <thread>
#include <vector>

namespace {

// One run of one step. The tool member picks both the file name of the script and the method under
// test, so the two cannot disagree. An empty expected text means that the step must find no
// identifier.
struct StepCase {
    const char* name;
    const char* tool;    // "fastboot" runs get_chip_id, "adb" get_barcode
    const char* script;  // nullptr: no such tool anywhere on PATH
    QString expected;
};

void PrintTo(const StepCase& c, std::ostream* os) { *os << c.name; }

class IdentificationStep : public testing::TestWithParam<StepCase> {};

TEST_P(IdentificationStep, FindsTheIdentifierInStandardOutput)
{
    const StepCase& c = GetParam();
    // Without the script, nothing else on PATH may answer to the tool's name.
    FakeTools tools(c.script ? "/usr/bin:/bin" : "/nonexistent");
    if (c.script)
        tools.write_tool(QString::fromLatin1(c.tool), QString::fromUtf8(c.script));
    // Compares the characters; == would compare the two pointers.
    const bool fastboot = qstrcmp(c.tool, "fastboot") == 0;
    QElapsedTimer clock;
    // Started after the script is written, so just the step itself is timed.
    clock.start();
    // A null QString equals an empty one, so either satisfies a row that expects nothing. The rows
    // that sleep too long print a good identifier first and still expect nothing: output that came
    // before the limit is dropped. Their short sleeps, 1.3 s for fastboot and 1.8 s for adb, lie
    // just past the respective limits.
    EXPECT_EQ(fastboot ? MainWindow::get_chip_id() : MainWindow::get_barcode(), c.expected);
    // Hang guard only: the step's own limit is 1.0 or 1.5 s.
    EXPECT_LT(clock.elapsed(), 10000);
}

// Writes 10 * 1024 * 1024 hyphens to standard error and then as many to standard output. That is
// far more than a pipe holds, so a step that read one stream to its end before the other would
// leave the script blocked. Rows print a line feed next, which keeps the identifier apart from the
// hyphens.
#define TEN_MB_ON_BOTH_STREAMS                                                                                         \
    "head -c 10485760 /dev/zero | tr '\\0' '-' >&2; head -c 10485760 /dev/zero | tr '\\0' '-'; "

INSTANTIATE_TEST_SUITE_P(
    FakeTools, IdentificationStep,
    testing::Values(
        StepCase{"fastboot_sample", "fastboot", R"(printf '0123456789abcdef\tfastboot\n')", "0123456789abcdef"},
        StepCase{"fastboot_first_of_two_lines", "fastboot",
                 R"(printf 'AAAAAAAAAAAAAAAA1\tfastboot\nBBBBBBBBBBBBBBBB2\tfastboot\n')", "AAAAAAAAAAAAAAAA1"},
        StepCase{"fastboot_serial_of_15_is_too_short", "fastboot", R"(printf '012345678901234\tfastboot\n')", ""},
        StepCase{"fastboot_serial_of_40_gives_last_32", "fastboot",
                 R"(printf '0123456789ABCDEFGHIJ0123456789abcdefghij\tfastboot\n')",
                 "89ABCDEFGHIJ0123456789abcdefghij"},
        StepCase{"fastboot_short_run_then_later_line", "fastboot",
                 R"(printf 'ab-0123456789abc\tfastboot\n0123456789ABCDEF fastboot\n')", "0123456789ABCDEF"},
        StepCase{"fastboot_serial_run_into_word", "fastboot", R"(printf '0123456789abcdeffastboot')",
                 "0123456789abcdef"},
        StepCase{"fastboot_crlf_line_ends", "fastboot", R"(printf '0123456789abcdef\tfastboot\r\n')",
                 "0123456789abcdef"},
        StepCase{"fastboot_ideographic_space_before_word", "fastboot",
                 R"(printf '0123456789abcdef\343\200\200fastboot\n')", "0123456789abcdef"},
        StepCase{"fastboot_invalid_utf8", "fastboot", R"(printf '0123456789abcdef\tfastboot\n\377\n')", ""},
        StepCase{"fastboot_prints_nothing", "fastboot", "true", ""},
        StepCase{"fastboot_exit_status_not_judged", "fastboot", R"(printf '0123456789abcdef\tfastboot\n'; exit 1)",
                 "0123456789abcdef"},
        StepCase{"fastboot_10mb_on_both_streams", "fastboot",
                 TEN_MB_ON_BOTH_STREAMS R"(printf '\n0123456789abcdef\tfastboot\n')", "0123456789abcdef"},
        StepCase{"fastboot_answers_just_under_limit", "fastboot", R"(sleep 0.8; printf '0123456789abcdef\tfastboot\n')",
                 "0123456789abcdef"},
        StepCase{"fastboot_sleeps_past_limit", "fastboot", R"(printf '0123456789abcdef\tfastboot\n'; sleep 5)", ""},
        StepCase{"fastboot_sleeps_just_past_limit", "fastboot", R"(printf '0123456789abcdef\tfastboot\n'; sleep 1.3)",
                 ""},
        StepCase{"fastboot_ignores_sigterm", "fastboot",
                 R"(trap '' TERM; printf '0123456789abcdef\tfastboot\n'; sleep 5)", ""},
        StepCase{"fastboot_background_child_keeps_output_open_past_limit", "fastboot",
                 R"(printf '0123456789abcdef\tfastboot\n'; sleep 30 & echo $! >> "$DIR/pids")", ""},
        StepCase{"fastboot_serial_printed_late_by_a_background_child", "fastboot",
                 R"((sleep 0.2; printf '0123456789abcdef\tfastboot\n') &)", "0123456789abcdef"},
        StepCase{"fastboot_missing", "fastboot", nullptr, ""},
        StepCase{"adb_sample", "adb", R"(printf 'Converted string: 02.Y.QZ.KSX98A1.20240612000123\n')",
                 "KSX98A1.20240612000123"},
        StepCase{"adb_daemon_banners_around_output", "adb",
                 R"(printf '* daemon not running; starting now at tcp:5037\n' | tee /dev/stderr
                    printf '* daemon started successfully\n' | tee /dev/stderr
                    printf 'Converted string: 02.Y.QZ.AB123456\nread done\n')",
                 "AB123456"},
        StepCase{"adb_hyphens_in_head", "adb", R"(printf 'Converted string: 02-Y-QZ-AB123456\n')", "AB123456"},
        StepCase{"adb_lower_case_ends_stretch", "adb", R"(printf 'Converted string: 02.Y.QZ.AB1234567x89\n')",
                 "AB1234567"},
        StepCase{"adb_longest_part_ending_in_six_digits", "adb",
                 R"(printf 'Converted string: 02.Y.QZ.AB123456CD\n')", "AB123456"},
        StepCase{"adb_tail_without_six_digits", "adb", R"(printf 'Converted string: 02.Y.QZ.AB12345\n')", ""},
        StepCase{"adb_head_letter_case_exact", "adb", R"(printf 'converted string: 02.Y.QZ.AB123456\n')", ""},
        StepCase{"adb_line_feed_in_head", "adb", R"(printf 'Converted string: 02\nY.QZ.AB123456\n')", ""},
        StepCase{"adb_carriage_return_in_head", "adb", R"(printf 'Converted string: 02\rY.QZ.AB123456\n')",
                 "AB123456"},
        StepCase{"adb_crlf_line_ends", "adb", R"(printf 'Converted string: 02.Y.QZ.AB123456\r\n')", "AB123456"},
        StepCase{"adb_invalid_utf8", "adb", R"(printf 'Converted string: 02.Y.QZ.AB123456\n\377')", ""},
        StepCase{"adb_prints_nothing", "adb", "true", ""},
        StepCase{"adb_10mb_on_both_streams", "adb",
                 TEN_MB_ON_BOTH_STREAMS R"(printf '\nConverted string: 02.Y.QZ.AB123456\n')", "AB123456"},
        StepCase{"adb_answers_just_under_limit", "adb", R"(sleep 1.3; printf 'Converted string: 02.Y.QZ.AB123456\n')",
                 "AB123456"},
        StepCase{"adb_sleeps_past_limit", "adb", R"(printf 'Converted string: 02.Y.QZ.AB123456\n'; sleep 5)", ""},
        StepCase{"adb_sleeps_just_past_limit", "adb", R"(printf 'Converted string: 02.Y.QZ.AB123456\n'; sleep 1.8)",
                 ""},
        StepCase{"adb_ignores_sigterm", "adb",
                 R"(trap '' TERM; printf 'Converted string: 02.Y.QZ.AB123456\n'; sleep 5)", ""},
        StepCase{"adb_background_child_keeps_output_open_past_limit", "adb",
                 R"(printf 'Converted string: 02.Y.QZ.AB123456\n'; sleep 30 & echo $! >> "$DIR/pids")", ""},
        StepCase{"adb_missing", "adb", nullptr, ""}),
    [](const testing::TestParamInfo<StepCase>& info) { return info.param.name; });

class ToolWritingWithoutEnd : public testing::TestWithParam<const char*> {};

// The capture bound ends such a tool well inside the step's time limit, and
// what it wrote before is dropped.
TEST_P(ToolWritingWithoutEnd, IsEndedBeforeTheStepLimit)
{
    const bool fastboot = qstrcmp(GetParam(), "fastboot") == 0;
    FakeTools tools;
    tools.write_tool(QString::fromLatin1(GetParam()),
                     fastboot ? QStringLiteral(R"(printf '0123456789abcdef\tfastboot\n'; cat /dev/zero)")
                              : QStringLiteral(R"(printf 'Converted string: 02.Y.QZ.AB123456\n'; cat /dev/zero)"));
    QElapsedTimer clock;
    clock.start();
    EXPECT_EQ(fastboot ? MainWindow::get_chip_id() : MainWindow::get_barcode(), QString());
    EXPECT_LT(clock.elapsed(), fastboot ? 1000 : 1500);
}

INSTANTIATE_TEST_SUITE_P(Steps, ToolWritingWithoutEnd, testing::Values("fastboot", "adb"),
                         [](const testing::TestParamInfo<const char*>& info) { return std::string(info.param); });

// The ids listed one a line in a file of the fake folder.
std::vector<int> ids_in(const FakeTools& tools, const char* name)
{
    std::vector<int> ids;
    QFile in(tools.file(QString::fromLatin1(name)));
    if (in.open(QIODevice::ReadOnly)) {
        for (const QByteArray& line : in.readAll().split('\n')) {
            if (const int id = line.trimmed().toInt(); id > 0)
                ids.push_back(id);
        }
    }
    return ids;
}

// The state letter of a process ('Z' for a zombie), or 0 when there is none.
char process_state(int pid)
{
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (!stat.open(QIODevice::ReadOnly))
        return 0;
    const QByteArray text = stat.readAll();
    const int close_paren = text.lastIndexOf(')');
    return close_paren < 0 || close_paren + 2 >= text.size() ? 0 : text.at(close_paren + 2);
}

bool has_ended(int pid)
{
    const char state = process_state(pid);
    return state == 0 || state == 'Z';
}

// At every time-out of a tool that never returns, the tool and what it
// started end with the shell, and the shell is reaped; a daemon that left
// the process group, as the adb server does, lives on.
TEST(HungTool, TimeOutsLeaveNoProcessOfTheCommand)
{
    FakeTools tools;
    tools.write_tool(QStringLiteral("fastboot"), QStringLiteral(R"(echo $PPID >> "$DIR/shells"; echo $$ >> "$DIR/tools"
setsid sh -c 'echo $$ >> "$DIR/pids"; exec sleep 30' >/dev/null 2>&1 &
sleep 30 & echo $! >> "$DIR/tools"
wait)"));
    const int calls = 3;
    for (int call = 0; call < calls; ++call)
        EXPECT_EQ(MainWindow::get_chip_id(), QString());

    const std::vector<int> shells = ids_in(tools, "shells");
    const std::vector<int> tool_ids = ids_in(tools, "tools");
    const std::vector<int> daemons = ids_in(tools, "pids");
    ASSERT_EQ(shells.size(), static_cast<size_t>(calls));
    ASSERT_EQ(tool_ids.size(), static_cast<size_t>(2 * calls));
    ASSERT_EQ(daemons.size(), static_cast<size_t>(calls));
    for (const int shell : shells)
        EXPECT_EQ(process_state(shell), 0) << "shell " << shell << " is left unreaped";
    // SIGKILL takes effect a moment after it is sent.
    const auto all_ended = [&] {
        return std::all_of(tool_ids.begin(), tool_ids.end(), [](int pid) { return has_ended(pid); });
    };
    for (int round = 0; round < 250 && !all_ended(); ++round)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    for (const int pid : tool_ids)
        EXPECT_TRUE(has_ended(pid)) << "process " << pid << " of the command lives on";
    for (const int pid : daemons)
        EXPECT_FALSE(has_ended(pid)) << "daemon " << pid << " was ended";
}

// The descriptor flags of this process's connections to 127.0.0.1:port.
std::vector<int> flags_of_connections_to(unsigned short port)
{
    std::vector<int> flags;
    const QDir::Filters all = QDir::AllEntries | QDir::System | QDir::NoDotAndDotDot;
    for (const QString& entry : QDir(QStringLiteral("/proc/self/fd")).entryList(all)) {
        bool numeric = false;
        const int fd = entry.toInt(&numeric);
        sockaddr_in peer{};
        socklen_t length = sizeof peer;
        if (numeric && ::getpeername(fd, reinterpret_cast<sockaddr*>(&peer), &length) == 0 &&
            peer.sin_family == AF_INET && ntohs(peer.sin_port) == port)
            flags.push_back(::fcntl(fd, F_GETFD));
    }
    return flags;
}

// A tool started while an MES lookup waits for its answer gets the three
// standard streams and nothing else; the lookup's connection is
// close-on-exec, so no program started any other way inherits it either.
TEST(ToolDuringALookup, GetsOnlyTheStandardStreams)
{
    FakeTools tools;
    tools.write_tool(QStringLiteral("fastboot"), QStringLiteral(R"(ls /proc/$PPID/fd > "$DIR/fds")"));
    std::promise<void> asked;
    std::once_flag once;
    const char* const key = "00112233445566778899AABBCCDDEEFF";
    MesStandin standin(key, {{"CHIP0000000000AB", {{"first", {{"delay", 1.0}, {"info", "Slow."}}}}}}, 0,
                       [&](const MesStandin::Call&) { std::call_once(once, [&] { asked.set_value(); }); });
    qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
    qputenv("REDIVOVOD_MES_PORT", QByteArray::number(standin.port()));
    qputenv("REDIVOVOD_MES_SIGNING_KEY", key);
    std::thread lookup([] {
        try {
            MainWindow::lookup_info_from_mes(QStringLiteral("CHIP0000000000AB"));
        } catch (...) {
            // "Slow.": only the connection while it waits matters here.
        }
    });
    const bool in_progress = asked.get_future().wait_for(std::chrono::seconds(10)) == std::future_status::ready;
    std::vector<int> client_flags;
    if (in_progress) {
        MainWindow::get_chip_id();
        client_flags = flags_of_connections_to(standin.port());
    }
    lookup.join();
    for (const char* name : {"REDIVOVOD_MES_HOST", "REDIVOVOD_MES_PORT", "REDIVOVOD_MES_SIGNING_KEY"})
        qunsetenv(name);

    ASSERT_TRUE(in_progress);
    QFile listing(tools.file(QStringLiteral("fds")));
    ASSERT_TRUE(listing.open(QIODevice::ReadOnly));
    EXPECT_EQ(listing.readAll().toStdString(), "0\n1\n2\n");
    ASSERT_EQ(client_flags.size(), 1u);
    EXPECT_TRUE(client_flags[0] & FD_CLOEXEC);
}

// The Debian adb and fastboot, with no device attached. The adb server gets a
// port of its own, so it meets no other server on the machine, and is ended here.
class DebianTools : public testing::Test {
protected:
    void SetUp() override
    {
        // A skip here still lets TearDown run; port is then -1, which makes it return at once.
        if (!QFile::exists(QStringLiteral("/usr/bin/adb")) || !QFile::exists(QStringLiteral("/usr/bin/fastboot")))
            GTEST_SKIP() << "adb and fastboot are not installed";
        for (const char* tool : {"adb", "fastboot"})
            ASSERT_TRUE(QFile::link(QStringLiteral("/usr/bin/") + QLatin1String(tool),
                                    tools.tools_folder() + QLatin1Char('/') + QLatin1String(tool)));
        port = free_port();
        ASSERT_GT(port, 0);
        QDir(tools.folder()).mkdir(QStringLiteral("home"));
        // Set before the first adb call, because the client reads the port from here and passes it
        // to the server it starts. HOME and TMPDIR send the key files and the log of adb into the
        // temporary folder, which goes away with the fixture.
        qputenv("ANDROID_ADB_SERVER_PORT", QByteArray::number(port));
        qputenv("HOME", tools.file(QStringLiteral("home")).toLocal8Bit());
        qputenv("TMPDIR", tools.folder().toLocal8Bit());
    }

    void TearDown() override
    {
        if (port <= 0)
            return;
        ShellExecution::exec(QStringLiteral("adb kill-server"), ShellStream::null_device(), ShellStream::null_device(),
                             5.0);
        // Asks politely first, then looks every 100 ms for at most 100 rounds, about 10 s. From
        // round 20, after about 2 s, the servers still found are killed in each round.
        for (int round = 0; round < 100 && !server_pids().empty(); ++round) {
            if (round >= 20) {
                for (const int pid : server_pids())
                    ::kill(pid, SIGKILL);
            }
            std::this_thread::sleep_for(std::chrono::milliseconds(100));
        }
        EXPECT_TRUE(server_pids().empty()) << "an adb server of this test is still running";
    }

    // Binds to port 0 on the loopback address, which makes the kernel choose an unused port, and
    // reads the choice back with getsockname. The socket is closed before returning so that adb
    // can bind the port itself. Gives -1 on failure, which SetUp turns into a failed assertion.
    static int free_port()
    {
        const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
        sockaddr_in address{};
        address.sin_family = AF_INET;
        address.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t length = sizeof address;
        int port = -1;
        if (::bind(fd, reinterpret_cast<sockaddr*>(&address), sizeof address) == 0 &&
            ::getsockname(fd, reinterpret_cast<sockaddr*>(&address), &length) == 0)
            port = ntohs(address.sin_port);
        ::close(fd);
        return port;
    }

    // Live (not zombie) processes whose command line names this test's port.
    std::vector<int> server_pids() const
    {
        std::vector<int> pids;
        // The server carries this text as an argument of its own. It is compared with whole
        // arguments below, so port 4000 does not match a server on 40001.
        const QByteArray mark = "tcp:" + QByteArray::number(port);
        for (const QString& entry : QDir(QStringLiteral("/proc")).entryList(QDir::Dirs)) {
            bool numeric = false;
            const int pid = entry.toInt(&numeric);
            // Other folders in /proc, such as "sys", are no processes.
            if (!numeric)
                continue;
            QFile cmdline(QStringLiteral("/proc/%1/cmdline").arg(pid));
            QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
            // A process may end between the listing and this point; it is then passed over.
            if (!cmdline.open(QIODevice::ReadOnly) || !stat.open(QIODevice::ReadOnly))
                continue;
            const QByteArray state = stat.readAll();
            // The line reads like "123 (adb) S 1 ...". The name in parentheses may itself hold
            // spaces or parentheses, so the last one is the sure mark. Here it is at index 8, and
            // the state letter follows at 8 + 2 = 10.
            const int close_paren = state.lastIndexOf(')');
            if (close_paren < 0 || state.mid(close_paren + 2, 1) == "Z")
                continue;
            // The kernel separates the arguments with zero bytes.
            const QList<QByteArray> args = cmdline.readAll().split('\0');
            if (args.contains(mark))
                pids.push_back(pid);
        }
        return pids;
    }

    // As a member it changes PATH before SetUp and restores it after TearDown, so "adb
    // kill-server" still finds the linked adb.
    FakeTools tools;
    int port = -1;
};

TEST_F(DebianTools, NoDeviceGivesEmptyTextWithinTheLimits)
{
    // The first adb call also starts the server; that must not hold the step.
    for (int call = 0; call < 2; ++call) {
        QElapsedTimer clock;
        clock.start();
        EXPECT_EQ(MainWindow::get_chip_id(), QString());
        EXPECT_EQ(MainWindow::get_barcode(), QString());
        // Hang guard only: the two limits add up to 2.5 s.
        EXPECT_LT(clock.elapsed(), 15000) << "call " << call;
    }
}

}  // namespace
