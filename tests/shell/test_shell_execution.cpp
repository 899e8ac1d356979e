#include "support/shell_execution.h"

#include <gtest/gtest.h>

#include <QElapsedTimer>
#include <QFile>
#include <QProcessEnvironment>
#include <QTemporaryDir>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <ostream>

namespace {

// Background processes that a command leaves behind write their ids to
// "$DIR/pids"; the fixture ends them.
class ShellFixture : public testing::Test {
protected:
    // Runs before the member dir is destroyed, so the list can still be read. A missing file means
    // that the command left nothing behind.
    void TearDown() override
    {
        QFile pids(dir.filePath(QStringLiteral("pids")));
        if (!pids.open(QIODevice::ReadOnly))
            return;
        for (const QByteArray& line : pids.readAll().split('\n')) {
            // The text after the last line end is empty and converts to 0. kill with 0 would
            // signal the whole process group, this test program included, so only positive ids go
            // through.
            if (const int pid = line.trimmed().toInt(); pid > 0)
                ::kill(pid, SIGKILL);
        }
    }

    // The path is put in as text before the shell sees the command; DIR is never a shell variable.
    // The parameter is a copy because replace changes the string in place.
    QString in_dir(QString command) const { return command.replace(QStringLiteral("$DIR"), dir.path()); }

    QTemporaryDir dir;
};

struct CommandCase {
    const char* name;
    const char* command;
    // In seconds. 0 sets no limit: the row that sleeps for 0.3 seconds under it still gives its
    // output.
    double timeout;
    // The exit status of the shell, the negated signal number when a signal ended it (kill -9
    // gives -9), or 1 after a time-out.
    int code;
    QString out;
    QString err;
};

void PrintTo(const CommandCase& c, std::ostream* os) { *os << c.name; }

// TestWithParam would bring in a second testing::Test base beside the one of ShellFixture, so only
// the parameter interface is added.
class ShellCommand : public ShellFixture, public testing::WithParamInterface<CommandCase> {};

TEST_P(ShellCommand, GivesStatusAndStrictUtf8Text)
{
    const CommandCase& c = GetParam();
    QElapsedTimer clock;
    clock.start();
    const ShellResult result = ShellExecution::exec(in_dir(QString::fromUtf8(c.command)), ShellStream::capture(),
                                                    ShellStream::capture(), c.timeout);
    EXPECT_EQ(result.code(), c.code);
    EXPECT_EQ(result.stdout_text(), c.out);
    EXPECT_EQ(result.stderr_text(), c.err);
    // Hang guard only: every command here is done or cut off long before this.
    EXPECT_LT(clock.elapsed(), 8000);
}

// After a time-out this text stands in place of the command's standard error, and standard output
// is empty. The code alone cannot tell: "exit 1" also gives 1, but with empty error text.
const QString kTimeout = QStringLiteral("Execution timeout.");

INSTANTIATE_TEST_SUITE_P(
    Commands, ShellCommand,
    testing::Values(
        CommandCase{"exit_status_is_reported", "echo out; echo err >&2; exit 3", 0, 3, "out\n", "err\n"},
        CommandCase{"line_ends_are_kept", "printf 'a\\r\\nb\\n\\n'", 0, 0, "a\r\nb\n\n", ""},
        CommandCase{"invalid_stdout_is_dropped_whole", "printf 'ok\\377ok'; printf 'readable' >&2; exit 2", 0, 2, "",
                    "readable"},
        CommandCase{"incomplete_sequence_at_end_is_invalid", "printf 'abc\\342\\202'", 0, 0, "", ""},
        CommandCase{"overlong_form_is_invalid", "printf '\\300\\257'", 0, 0, "", ""},
        CommandCase{"encoded_surrogate_is_invalid", "printf '\\355\\240\\200'", 0, 0, "", ""},
        CommandCase{"multibyte_text_is_decoded", "printf '\\344\\270\\255 \\360\\237\\230\\200'", 0, 0,
                    QStringLiteral("中 \U0001F600"), ""},
        CommandCase{"byte_order_mark_is_kept", "printf '\\357\\273\\277x'", 0, 0, QStringLiteral("\uFEFFx"), ""},
        CommandCase{"nul_byte_is_kept", "printf 'a\\000b'", 0, 0, QString::fromUtf8("a\0b", 3), ""},
        CommandCase{"zero_timeout_waits", "sleep 0.3; echo done", 0, 0, "done\n", ""},
        CommandCase{"limit_not_reached", "echo done", 5, 0, "done\n", ""},
        CommandCase{"no_input_is_given", "cat; echo end", 0, 0, "end\n", ""},
        CommandCase{"status_one_is_not_a_timeout", "exit 1", 0.5, 1, "", ""},
        CommandCase{"timeout_drops_output", "echo partial; echo partial >&2; sleep 30", 0.3, 1, "", kTimeout},
        CommandCase{"timeout_when_sigterm_is_ignored", "trap '' TERM; echo partial; sleep 30", 0.3, 1, "", kTimeout},
        CommandCase{"late_output_of_a_background_child", "(sleep 0.2; echo late; echo late >&2) & echo early", 0, 0,
                    "early\nlate\n", "late\n"},
        CommandCase{"late_output_within_the_limit", "(sleep 0.2; echo late) & echo early", 2, 0, "early\nlate\n", ""},
        CommandCase{"background_child_without_the_streams",
                    "sleep 30 >/dev/null 2>&1 & echo $! >> $DIR/pids; echo done", 5, 0, "done\n", ""},
        CommandCase{"background_child_holding_pipes_past_the_limit",
                    "echo before; (trap '' TERM; sleep 30) & echo $! >> $DIR/pids; echo after", 0.5, 1, "", kTimeout},
        CommandCase{"background_child_holding_only_stderr_past_the_limit",
                    "sleep 30 >/dev/null & echo $! >> $DIR/pids; echo after", 0.5, 1, "", kTimeout},
        CommandCase{"timeout_with_background_child_holding_pipes",
                    "sleep 30 & echo $! >> $DIR/pids; echo partial; sleep 30", 0.3, 1, "", kTimeout},
        CommandCase{"ended_by_signal", "kill -9 $$", 0, -9, "", ""}),
    [](const testing::TestParamInfo<CommandCase>& info) { return info.param.name; });

// A reader that drained one pipe before the other would stall this command:
// it fills standard error first, then standard output.
TEST(ShellLargeOutput, BothStreamsAreReadWhileTheCommandRuns)
{
    // 10 MiB is far more than a pipe holds, so the command blocks in its first half until somebody
    // reads standard error.
    const qint64 size = 10 * 1024 * 1024;
    // A single arg call fills both places marked %1. tr turns the zero bytes into a letter of its
    // own for each stream.
    const QString command = QStringLiteral("head -c %1 /dev/zero | tr '\\0' e >&2; head -c %1 /dev/zero | tr '\\0' o")
                                .arg(size);
    // The limit is a hang guard: a stalled pipe would end as a time-out.
    const ShellResult result = ShellExecution::exec(command, ShellStream::capture(), ShellStream::capture(), 60);
    // Cut to 100 characters so that a failure does not print megabytes.
    ASSERT_EQ(result.code(), 0) << result.stderr_text()->left(100).toStdString();
    EXPECT_EQ(result.stdout_text()->size(), size);
    EXPECT_EQ(result.stderr_text()->size(), size);
    // A count equal to the size shows that no character of the other stream got in.
    EXPECT_EQ(result.stdout_text()->count(QLatin1Char('o')), size);
    EXPECT_EQ(result.stderr_text()->count(QLatin1Char('e')), size);
}

// Peak resident memory of this process since the last reset_peak_rss.
void reset_peak_rss()
{
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");
}

qint64 peak_rss_kb()
{
    QFile status(QStringLiteral("/proc/self/status"));
    if (!status.open(QIODevice::ReadOnly))
        return -1;
    for (const QByteArray& line : status.readAll().split('\n')) {
        if (line.startsWith("VmHWM:"))
            return line.mid(6).trimmed().split(' ').first().toLongLong();
    }
    return -1;
}

struct WriterCase {
    const char* name;
    const char* command;
};

void PrintTo(const WriterCase& c, std::ostream* os) { *os << c.name; }

class ShellContinuousWriter : public testing::TestWithParam<WriterCase> {};

// A command that never stops writing ends at the capture limit: far sooner
// than its time limit, with the time-out result, and memory stays flat.
TEST_P(ShellContinuousWriter, EndsAtTheCaptureLimit)
{
    reset_peak_rss();
    const qint64 peak_before = peak_rss_kb();
    QElapsedTimer clock;
    clock.start();
    const ShellResult result = ShellExecution::exec(QString::fromLatin1(GetParam().command), ShellStream::capture(),
                                                    ShellStream::capture(), 10.0);
    EXPECT_LT(clock.elapsed(), 5000);
    EXPECT_EQ(result.code(), 1);
    EXPECT_EQ(result.stdout_text(), QString());
    EXPECT_EQ(result.stderr_text(), kTimeout);
    EXPECT_LT(peak_rss_kb() - peak_before, 256 * 1024) << "kB more at the peak";
}

INSTANTIATE_TEST_SUITE_P(Writers, ShellContinuousWriter,
                         testing::Values(WriterCase{"on_stdout", "cat /dev/zero"},
                                         WriterCase{"on_stderr", "cat /dev/zero >&2"},
                                         WriterCase{"on_both_streams", "cat /dev/zero >&2 & cat /dev/zero"}),
                         [](const testing::TestParamInfo<WriterCase>& info) { return info.param.name; });

struct LimitCase {
    const char* name;
    bool on_stderr;
    qint64 beyond_limit;  // bytes written past kShellCaptureLimit
};

void PrintTo(const LimitCase& c, std::ostream* os) { *os << c.name; }

class ShellCaptureLimit : public testing::TestWithParam<LimitCase> {};

TEST_P(ShellCaptureLimit, KeepsAStreamUpToTheLimit)
{
    const LimitCase& c = GetParam();
    const QString command = QStringLiteral("head -c %1 /dev/zero | tr '\\0' a%2")
                                .arg(kShellCaptureLimit + c.beyond_limit)
                                .arg(c.on_stderr ? QStringLiteral(" >&2") : QString());
    // The limit is a hang guard.
    const ShellResult result = ShellExecution::exec(command, ShellStream::capture(), ShellStream::capture(), 60);
    if (c.beyond_limit > 0) {
        EXPECT_EQ(result.code(), 1);
        EXPECT_EQ(result.stdout_text(), QString());
        EXPECT_EQ(result.stderr_text(), kTimeout);
    } else {
        EXPECT_EQ(result.code(), 0);
        EXPECT_EQ((c.on_stderr ? result.stderr_text() : result.stdout_text())->size(), kShellCaptureLimit);
        EXPECT_EQ((c.on_stderr ? result.stdout_text() : result.stderr_text())->size(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Limits, ShellCaptureLimit,
                         testing::Values(LimitCase{"stdout_at_the_limit", false, 0},
                                         LimitCase{"stdout_one_byte_past_the_limit", false, 1},
                                         LimitCase{"stderr_at_the_limit", true, 0},
                                         LimitCase{"stderr_one_byte_past_the_limit", true, 1}),
                         [](const testing::TestParamInfo<LimitCase>& info) { return info.param.name; });

// Our own standard output, redirected into a file for the life of the object.
class CapturedOwnStdout {
public:
    explicit CapturedOwnStdout(const QString& path)
    {
        // Text still in the buffer belongs to the old target. Left there, it would be written to
        // the file later and look like output of the command.
        std::fflush(stdout);
        saved_ = ::dup(STDOUT_FILENO);
        const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDOUT_FILENO);
        ::close(fd);
    }
    ~CapturedOwnStdout()
    {
        // Must come before the descriptor is put back, or text buffered during the object's life
        // would miss the file.
        std::fflush(stdout);
        ::dup2(saved_, STDOUT_FILENO);
        ::close(saved_);
    }

private:
    // A duplicate of the original descriptor 1, held open so that the destructor can restore it.
    int saved_;
};

// A file that cannot be opened gives the same empty result as an empty file.
QByteArray file_bytes(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

struct StreamCase {
    const char* name;
    bool for_stdout;
    ShellStream::Kind kind;
};

void PrintTo(const StreamCase& c, std::ostream* os) { *os << c.name; }

class ShellStreamTarget : public ShellFixture, public testing::WithParamInterface<StreamCase> {};

TEST_P(ShellStreamTarget, GoesWhereItIsSent)
{
    const StreamCase& c = GetParam();
    const QString own = dir.filePath(QStringLiteral("own"));
    const QString target = dir.filePath(QStringLiteral("target"));
    // Opened for the null device rows too, where the file has to stay empty.
    const int fd = ::open(target.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    const ShellStream stream = c.kind == ShellStream::Kind::Descriptor ? ShellStream::descriptor(fd)
                                                                       : ShellStream::null_device();
    const ShellStream capture = ShellStream::capture();
    // Declared outside the block so that the checks, which print when they fail, run after
    // standard output is restored.
    std::optional<ShellResult> result;
    {
        // The null device is not the program's own stream.
        CapturedOwnStdout captured(own);
        result = ShellExecution::exec(QStringLiteral("echo %1 >&2; echo %1; exit 4").arg(c.name),
                                      c.for_stdout ? stream : capture, c.for_stdout ? capture : stream);
    }
    ::close(fd);
    const QString line = QString::fromUtf8(c.name) + QLatin1Char('\n');
    EXPECT_EQ(result->code(), 4);
    // The stream that was sent elsewhere must read as empty text, not as a missing value: an empty
    // optional would not equal QString().
    EXPECT_EQ(result->stdout_text(), c.for_stdout ? QString() : line);
    EXPECT_EQ(result->stderr_text(), c.for_stdout ? line : QString());
    EXPECT_EQ(file_bytes(own), QByteArray());
    EXPECT_EQ(file_bytes(target), c.kind == ShellStream::Kind::Descriptor ? line.toUtf8() : QByteArray());
}

INSTANTIATE_TEST_SUITE_P(
    Streams, ShellStreamTarget,
    testing::Values(StreamCase{"stdout_to_null_device", true, ShellStream::Kind::NullDevice},
                    StreamCase{"stderr_to_null_device", false, ShellStream::Kind::NullDevice},
                    StreamCase{"stdout_to_descriptor", true, ShellStream::Kind::Descriptor},
                    StreamCase{"stderr_to_descriptor", false, ShellStream::Kind::Descriptor}),
    [](const testing::TestParamInfo<StreamCase>& info) { return info.param.name; });

TEST(ShellStreamTarget, ClosedDescriptorIsRefused)
{
    // The number was valid a moment ago, so a check of its range alone would not refuse it.
    const int fd = ::open("/dev/null", O_WRONLY);
    ::close(fd);
    EXPECT_THROW(ShellExecution::exec(QStringLiteral("true"), ShellStream::descriptor(fd)), ShellError);
}

TEST(ShellEnvironment, GivenEnvironmentIsTheWholeEnvironment)
{
    // Set in this process but not in env. The shell expands it to nothing, so the output ends
    // right after the bar.
    qputenv("REDIVOVOD_TEST_INHERITED", "inherited");
    QProcessEnvironment env;
    env.insert(QStringLiteral("REDIVOVOD_TEST_GIVEN"), QStringLiteral("given"));
    const ShellResult result =
        ShellExecution::exec(QStringLiteral("printf '%s|%s' \"$REDIVOVOD_TEST_GIVEN\" \"$REDIVOVOD_TEST_INHERITED\""),
                             ShellStream::capture(), ShellStream::capture(), 0, env);
    EXPECT_EQ(result.stdout_text(), QStringLiteral("given|"));
}

TEST(ShellEnvironment, EmptyEnvironmentIsTheCurrentOne)
{
    // Run twice with different values, this shows that the environment is read at each call and
    // not remembered from the first.
    const auto run = [] {
        return ShellExecution::exec(QStringLiteral("printf %s \"$REDIVOVOD_TEST_CURRENT\""), ShellStream::capture(),
                                    ShellStream::capture(), 0, QProcessEnvironment())
            .stdout_text();
    };
    qputenv("REDIVOVOD_TEST_CURRENT", "first");
    EXPECT_EQ(run(), QStringLiteral("first"));
    qputenv("REDIVOVOD_TEST_CURRENT", "second");
    EXPECT_EQ(run(), QStringLiteral("second"));
}

// An environment string longer than the kernel takes for one entry makes
// the start of the shell fail: that is an error, not a result.
TEST(ShellStart, FailureToStartIsAnError)
{
    // 256 KiB is twice what Linux takes for one entry with pages of 4 KiB.
    qputenv("REDIVOVOD_TEST_HUGE", QByteArray(256 * 1024, 'x'));
    bool threw = false;
    try {
        ShellExecution::exec(QStringLiteral("true"));
    } catch (const ShellError&) {
        threw = true;
    }
    // Removed before anything else is started, since it would make later starts fail too. The last
    // check shows that a normal start works again.
    qunsetenv("REDIVOVOD_TEST_HUGE");
    EXPECT_TRUE(threw);
    EXPECT_EQ(ShellExecution::exec(QStringLiteral("exit 3")).code(), 3);
}

// With SIGCHLD ignored the system reaps the shell itself: the call still
// sees it end (its status is lost) instead of waiting for the limit.
TEST(ShellStart, ShellReapedByTheSystemStillEnds)
{
    struct sigaction ignore {}, saved {};
    ignore.sa_handler = SIG_IGN;
    // The action applies to the whole process, so the old one is put back right after the call,
    // before the checks.
    ASSERT_EQ(::sigaction(SIGCHLD, &ignore, &saved), 0);
    const ShellResult result = ShellExecution::exec(QStringLiteral("printf done"), ShellStream::capture(),
                                                    ShellStream::capture(), 10.0);
    ::sigaction(SIGCHLD, &saved, nullptr);
    // The time-out text would stand here if the call had waited for its limit of 10 seconds.
    EXPECT_EQ(result.stderr_text(), QString());
    EXPECT_EQ(result.stdout_text(), QStringLiteral("done"));
    // printf ends with 0, but the system has already discarded that status, so -1 is given.
    EXPECT_EQ(result.code(), -1);
}

TEST(ShellResultRead, HoldsTheThreeKeysInOrder)
{
    const ShellResult result(0, QStringLiteral("o"), QStringLiteral("e"));
    // Stops the test on a wrong size, because the lines below index the entries.
    ASSERT_EQ(result.entries().size(), 3u);
    EXPECT_EQ(result.entries()[0].first, QStringLiteral("code"));
    EXPECT_EQ(result.entries()[1].first, QStringLiteral("stdout"));
    EXPECT_EQ(result.entries()[2].first, QStringLiteral("stderr"));
    EXPECT_EQ(result.value(QStringLiteral("stdout")), QVariant(QStringLiteral("o")));
}

TEST(ShellResultRead, OtherKeysAndOtherTypesGiveNoValue)
{
    // Entries given directly may lack a key or hold another type. value hands back what is there,
    // while the typed readers give nothing both for text under "code" and for the absent streams.
    const ShellResult result({{QStringLiteral("code"), QStringLiteral("not a number")},
                              {QStringLiteral("extra"), 7}});
    EXPECT_EQ(result.value(QStringLiteral("missing")), std::nullopt);
    // Keys are compared with their letter case.
    EXPECT_EQ(result.value(QStringLiteral("Code")), std::nullopt);
    EXPECT_EQ(result.value(QStringLiteral("extra")), QVariant(7));
    EXPECT_EQ(result.code(), std::nullopt);
    EXPECT_EQ(result.stdout_text(), std::nullopt);
    EXPECT_EQ(result.stderr_text(), std::nullopt);
}

}  // namespace
