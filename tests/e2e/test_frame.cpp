// The program as a whole: single-instance lock, autostart entry, PATH for
// the platform tools, the already-running warning, and the clean exit on
// SIGINT that ends every adb process.

#include "own_pid_namespace.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QScopeGuard>
#include <QStandardPaths>

#include <signal.h>

#include <memory>
#include <utility>
#include <vector>

using namespace std::chrono_literals;

namespace {

// A file that is missing or cannot be opened reads as empty, just like a file without content.
// Callers can therefore poll it for text without an existence test first.
QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Started once the tray object polls: the fake fastboot leaves PATH behind.
bool wait_polling(const ProgramFolder& pf)
{
    // The mark stays on disk after the program has exited. A test that starts a second program on
    // the same folder must delete it first, or this returns true at once for the old run.
    return wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")); }, 20s);
}



class FrameTest : public InOwnPidNamespace {
protected:
    // Googletest builds a new fixture for each test, so no test sees another one's lock, marks or
    // autostart entry. Programs declared in a test body are destroyed before this member, so the
    // folder outlives them.
    ProgramFolder pf;
};

TEST_F(FrameTest, WritesAutostartEntryAndPutsPlatformToolsFirstOnPath)
{
    QProcessEnvironment env = pf.environment();
    // A fixed PATH makes the expected value exact: with the tools in T, the fake fastboot has to
    // record T:/usr/bin:/bin, byte for byte.
    env.insert(QStringLiteral("PATH"), QStringLiteral("/usr/bin:/bin"));
    RunningProgram first(pf.executable(), {}, env);
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();

    EXPECT_EQ(read_file(pf.marks() + QStringLiteral("/fastboot.path")),
              (pf.tools() + QStringLiteral(":/usr/bin:/bin")).toUtf8());
    const QByteArray entry = read_file(pf.autostart() + QStringLiteral("/Redivovod.desktop"));
    EXPECT_TRUE(entry.contains("Exec=" + pf.executable().toUtf8())) << entry.toStdString();

    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(FrameTest, FolderHoldingThePathSeparatorLeavesPathUnchangedAndSaysWhy)
{
    // Its platform-tools folder cannot be one PATH entry. The fake fastboot
    // found on the PATH it keeps leaves that PATH in its marks.
    ProgramFolder split(QStringLiteral("a:b/program"));
    QProcessEnvironment env = split.environment();
    // The working tools come from pf, while the environment is that of split. The fake fastboot is
    // thus found through the kept PATH but leaves its mark in the folder of split.
    const QString path = pf.tools() + QStringLiteral(":/usr/bin:/bin");
    env.insert(QStringLiteral("PATH"), path);
    RunningProgram program(split.executable(), {}, env);
    ASSERT_TRUE(wait_polling(split)) << program.read_stderr().toStdString();

    EXPECT_EQ(read_file(split.marks() + QStringLiteral("/fastboot.path")).toStdString(), path.toStdString());
    const QByteArray why =
        "PATH is left unchanged: the folder " + split.tools().toUtf8() + " contains the PATH list separator :\n";
    // The mark file and standard error are separate channels, so the mark can be seen before the
    // text has arrived. The result is not checked here because the next expectation tests the text
    // and prints what did arrive.
    program.wait_stderr(why, 10s);
    EXPECT_TRUE(program.stderr_so_far().contains(why)) << program.stderr_so_far().toStdString();
    // Counting only the first words also catches a second message that names another folder.
    EXPECT_EQ(program.stderr_so_far().count("PATH is left"), 1) << program.stderr_so_far().toStdString();
    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
}

// The test in test_pid_namespace.cpp picks this one by its full name and wants an OK line in the
// output. Renaming it means changing that filter too.
TEST_F(FrameTest, MissingAutostartFolderIsNotCreatedAndTheStartGoesOn)
{
    QDir(pf.autostart()).removeRecursively();
    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();
    // The absence only means something once the program polls. In the autostart test above, the
    // entry is already readable at this same point.
    EXPECT_FALSE(QFileInfo::exists(pf.autostart()));
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(FrameTest, EmptiesALockFileWithContent)
{
    {
        // The inner block closes the file, and so flushes its 21 bytes, before the program starts.
        // The size check below then sees a real change from 21 to 0.
        QFile lock(pf.lock_file());
        ASSERT_TRUE(lock.open(QIODevice::WriteOnly));
        lock.write("left over by somebody");
    }
    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf));
    EXPECT_EQ(QFileInfo(pf.lock_file()).size(), 0);
    first.signal(SIGINT);
    EXPECT_TRUE(first.wait_exit(10s));
}

TEST_F(FrameTest, LockFileThatCannotBeOpenedEndsWithExitCodeOne)
{
    // A folder where the lock file should be: opening it for writing fails.
    ASSERT_TRUE(QDir().mkpath(pf.lock_file()));
    RunningProgram first(pf.executable(), {}, pf.environment());
    // A refused start never reaches polling, so this waits for the exit and not for the fastboot
    // mark.
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 1);
    EXPECT_TRUE(first.stderr_so_far().contains(pf.lock_file().toUtf8())) << first.stderr_so_far().toStdString();
}

TEST_F(FrameTest, KilledInstanceWithARunningChildDoesNotBlockTheNextStart)
{
    // The fake adb leaves a child behind that outlives the killed instance.
    pf.write_tool(QStringLiteral("adb"), "#!/bin/sh\n[ -e \"$E2E_MARKS/child\" ] || { "
                                         "setsid sleep 60 >/dev/null 2>&1 < /dev/null & "
                                         "echo $! > \"$E2E_MARKS/child\"; }\nexit 0\n");
    // Ends the left-over child however the test ends.
    const auto kill_child = qScopeGuard([&] {
        // The guard is declared before both programs, so it runs after they are destroyed. The pid
        // is read at that moment, not when the guard is made, because the child does not exist
        // yet.
        const QByteArray pid = read_file(pf.marks() + QStringLiteral("/child")).trimmed();
        // An empty text would convert to 0, and kill with pid 0 signals the whole process group of
        // the test itself.
        if (!pid.isEmpty())
            ::kill(static_cast<pid_t>(pid.toLongLong()), SIGKILL);
    });
    {
        RunningProgram first(pf.executable(), {}, pf.environment());
        // The shell creates the file before echo writes into it, so existence alone is not enough;
        // the wait is for a pid in it.
        ASSERT_TRUE(wait_until([&] { return !read_file(pf.marks() + QStringLiteral("/child")).trimmed().isEmpty(); }, 20s));
        // SIGKILL cannot be caught, so the instance has no chance to release anything itself. The
        // child redirects only descriptors 0 to 2; a lock descriptor it had inherited would still
        // be open and would block the next start.
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait_exit(10s));
    }
    // Without this, the mark of the killed instance would satisfy the wait for the next one. The
    // child mark stays, which keeps the fake adb from starting a second child.
    QFile::remove(pf.marks() + QStringLiteral("/fastboot.path"));
    RunningProgram next(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << next.read_stderr().toStdString();
    EXPECT_EQ(next.process().state(), QProcess::Running);
    next.signal(SIGINT);
    ASSERT_TRUE(next.wait_exit(10s));
    EXPECT_EQ(next.exit_code(), 0);
}

TEST_F(FrameTest, SecondInstanceWarnsAndCopyElsewhereRunsAndSigintEndsAdb)
{
    XServer x;
    if (!x.valid() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";

    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();

    // Same folder, the same executable under another name, and a start that
    // asks for another program file extension: all refused.
    struct Second {
        QString name;
        QString extension;
    };
    for (const Second& second_start : {Second{QStringLiteral("Redivovod"), {}}, Second{QStringLiteral("Renamed"), {}},
                                       Second{QStringLiteral("Redivovod"), QStringLiteral(".other")}}) {
        const QString& name = second_start.name;
        SCOPED_TRACE((name + second_start.extension).toStdString());
        const QString exe = pf.folder() + QLatin1Char('/') + name;
        // QFile::copy refuses to overwrite an existing file, so the rows that use the program's
        // own name must skip the copy or the assertion would fail.
        if (exe != pf.executable()) {
            ASSERT_TRUE(QFile::copy(pf.executable(), exe));
        }
        QFile::setPermissions(exe, QFileInfo(pf.executable()).permissions());
        QProcessEnvironment env = pf.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), x.display());
        if (!second_start.extension.isEmpty())
            env.insert(QStringLiteral("REDIVOVOD_PROGRAM_FILE_EXTENSION"), second_start.extension);
        // With --build the start asks for packaging, yet it must still be refused. The missing
        // "Build?" below shows that the running instance is noticed before the question is asked.
        RunningProgram second(exe, {QStringLiteral("--build")}, env);
        QByteArray ids;
        // With --sync, xdotool blocks until a matching window exists, so no sleep is needed. The
        // anchors keep out windows whose title merely contains the word.
        ASSERT_EQ(run_xdotool(x.display(), {QStringLiteral("search"), QStringLiteral("--sync"),
                                            QStringLiteral("--name"), QStringLiteral("^Warning$")}, &ids), 0);
        // The output holds one window id per line, so "123\n456\n" gives "123", already without
        // its newline.
        const QString id = QString::fromLatin1(ids.split('\n').first());
        // The key goes to whichever window has the focus, so focusing has to come first. If either
        // call fails, the box stays open and the exit wait below reports it.
        run_xdotool(x.display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        run_xdotool(x.display(), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(second.wait_exit(15s));
        EXPECT_EQ(second.exit_code(), 1);
        EXPECT_FALSE(second.stdout_so_far().contains("Build?"));
    }

    // A copy in another folder has a lock of its own, in the same temporary folder.
    ProgramFolder other;
    QProcessEnvironment other_env = other.environment();
    other_env.insert(QStringLiteral("TMPDIR"), pf.temp());
    RunningProgram elsewhere(other.executable(), {}, other_env);
    ASSERT_TRUE(wait_polling(other)) << elsewhere.read_stderr().toStdString();

    // Processes not started by the program: the whole lower-cased image name
    // must be the adb program's for the process to be ended.
    const QString adb_dir = pf.root() + QStringLiteral("/other-adb");
    QDir().mkpath(adb_dir);
    struct Named {
        QString name;
        bool ended;
        // A QProcess can be neither copied nor moved, while a growing vector moves its elements;
        // the pointer allows both.
        std::unique_ptr<QProcess> process;
    };
    std::vector<Named> named;
    // "ADB" becomes "adb" when lower-cased and is ended. "adbd" and "adb.sh" only begin with the
    // name, so a prefix match or a comparison without the extension would wrongly end them.
    for (const auto& [name, ended] : {std::pair{QStringLiteral("adb"), true}, std::pair{QStringLiteral("ADB"), true},
                                      std::pair{QStringLiteral("adbd"), false},
                                      std::pair{QStringLiteral("adb.sh"), false}}) {
        ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), adb_dir + QLatin1Char('/') + name));
        named.push_back({name, ended, std::make_unique<QProcess>()});
        // The sleep of 300 seconds is far longer than the waits below, so a process that finishes
        // there was ended from outside.
        named.back().process->start(adb_dir + QLatin1Char('/') + name, {QStringLiteral("300")});
        ASSERT_TRUE(named.back().process->waitForStarted());
    }

    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_TRUE(first.stderr_so_far().contains("Exit.\n")) << first.stderr_so_far().toStdString();
    for (Named& n : named) {
        SCOPED_TRACE(n.name.toStdString());
        // For a process that must end, the 10 seconds are an upper limit and the call returns as
        // soon as it is gone. For a survivor the full 500 ms pass and the result is false, which
        // equals its expected value.
        EXPECT_EQ(n.process->waitForFinished(n.ended ? 10000 : 500), n.ended);
        n.process->kill();
        n.process->waitForFinished(5000);
    }

    EXPECT_EQ(elsewhere.process().state(), QProcess::Running);
    // This stop must come after the loop above: the exit of this copy also ends adb processes and
    // would hide what the first one did.
    elsewhere.signal(SIGINT);
    ASSERT_TRUE(elsewhere.wait_exit(10s));
    EXPECT_EQ(elsewhere.exit_code(), 0);
}

// Without a display Qt gives up with a fatal message: an unhandled error
// like any other, on the already-running path too.
struct NoDisplayCase {
    const char* name;
    bool already_running;
    // The text expected right after "Unhandled error in ", which tells how far the start had come:
    // "start-up" when another instance is running, "normal mode" otherwise.
    const char* where;
};

// Googletest finds this by argument-dependent lookup; without it, a failing row would be printed
// as the raw bytes of the struct.
void PrintTo(const NoDisplayCase& c, std::ostream* os) { *os << c.name; }

class NoDisplay : public FrameTest, public testing::WithParamInterface<NoDisplayCase> {};

TEST_P(NoDisplay, EndsWithOneLineOnStandardErrorAndExitCodeOne)
{
    std::unique_ptr<RunningProgram> first;
    if (GetParam().already_running) {
        first = std::make_unique<RunningProgram>(pf.executable(), QStringList(), pf.environment());
        ASSERT_TRUE(wait_polling(pf)) << first->read_stderr().toStdString();
    }
    QProcessEnvironment env = pf.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // The forced xcb plugin needs an X server, so taking DISPLAY away makes it fail even on a
    // machine with a desktop session.
    env.remove(QStringLiteral("DISPLAY"));
    RunningProgram second(pf.executable(), {}, env);
    ASSERT_TRUE(second.wait_exit(20s));
    // A fatal Qt message by default aborts the process, which would count as a crash. A normal
    // exit shows that the program turned it into an exit code.
    EXPECT_TRUE(second.exited_normally());
    EXPECT_EQ(second.exit_code(), 1);
    const QByteArray err = second.stderr_so_far();
    // Text printed earlier, such as Qt's own plugin warnings, is cut off. If the words are
    // missing, indexOf gives -1 and mid(-1) returns the whole text, so the next check fails and
    // prints it.
    const QByteArray line = err.mid(err.indexOf("Unhandled error"));
    EXPECT_TRUE(line.startsWith(QByteArray("Unhandled error in ") + GetParam().where + ": Qt fatal error: "))
        << err.toStdString();
    EXPECT_TRUE(line.contains("no Qt platform plugin could be initialized")) << err.toStdString();
    // Together with the check for a final newline, a count of one means that the message fills a
    // single line and nothing follows it.
    EXPECT_EQ(line.count('\n'), 1) << err.toStdString();
    EXPECT_TRUE(line.endsWith('\n')) << err.toStdString();

    if (first) {
        EXPECT_EQ(first->process().state(), QProcess::Running);
        first->signal(SIGINT);
        ASSERT_TRUE(first->wait_exit(10s));
        EXPECT_EQ(first->exit_code(), 0);
    }
}

INSTANTIATE_TEST_SUITE_P(Paths, NoDisplay,
                         testing::Values(NoDisplayCase{"normal_mode", false, "normal mode"},
                                         NoDisplayCase{"already_running", true, "start-up"}),
                         [](const testing::TestParamInfo<NoDisplayCase>& info) { return info.param.name; });

// What the notification area and a screen reader get from the program.
class DesktopTest : public FrameTest {
protected:
    void SetUp() override
    {
        FrameTest::SetUp();
        // A skip in the base class only returns from that function, so it has to be asked for here
        // before going on.
        if (IsSkipped())
            return;
        if (!x.valid() || !desktop.valid() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
            GTEST_SKIP() << "needs Xvfb, xdotool and dbus-daemon";
    }

    QProcessEnvironment on_the_desktop() const
    {
        QProcessEnvironment env = pf.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), x.display());
        desktop.apply(env);
        return env;
    }

    XServer x;
    // It is built from the display of x, so x must stay declared above it; members are initialised
    // in that order and destroyed in reverse.
    Desktop desktop{x.display()};
};

TEST_F(DesktopTest, TrayIconHasItsTooltipAndOneMenuEntry)
{
    RunningProgram program(pf.executable(), {}, on_the_desktop());
    // The whole joined text is compared, so a second menu entry would add a fourth line and fail,
    // as would a changed order.
    EXPECT_EQ(desktop.lines_until(QStringLiteral("tray-end"), 30s).join(QLatin1Char('\n')).toStdString(),
              "tooltip 正在监听设备连接\nmenu-entry 退出程序\ntray-end")
        << program.read_stderr().toStdString();
    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
}

TEST_F(DesktopTest, AlreadyRunningBoxHasTheWarningIconItsTextAndOneCancelButton)
{
    // Only the second program gets the desktop's environment, so the accessible objects read below
    // belong to the warning box.
    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();
    RunningProgram second(pf.executable(), {}, on_the_desktop());

    // A screen reader's view: role and name of each accessible object.
    QStringList seen;
    for (const QString& line : desktop.lines_until(QStringLiteral("a11y-end"), 30s))
        seen.append(line.section(QLatin1Char(' '), 2));
    const std::string all = seen.join(QLatin1Char('\n')).toStdString();
    EXPECT_TRUE(seen.contains(QStringLiteral("alert message|Warning"))) << all;
    EXPECT_TRUE(seen.contains(QStringLiteral("label|The application is already running."))) << all;
    EXPECT_EQ(seen.filter(QStringLiteral("push button|")).join(QLatin1Char('\n')).toStdString(), "push button|Cancel")
        << all;

    QByteArray ids;
    ASSERT_EQ(run_xdotool(x.display(), {QStringLiteral("search"), QStringLiteral("--sync"), QStringLiteral("--name"),
                                        QStringLiteral("^Warning$")}, &ids), 0);
    const QString id = QString::fromLatin1(ids.split('\n').first());
    // The icon has to be read before Escape is sent, as that closes the box.
    EXPECT_EQ(Desktop::message_icons(x.display(), id).join(QLatin1Char(' ')).toStdString(), "icon Warning icon-end");

    run_xdotool(x.display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
    run_xdotool(x.display(), {QStringLiteral("key"), QStringLiteral("Escape")});
    ASSERT_TRUE(second.wait_exit(15s));
    EXPECT_EQ(second.exit_code(), 1);
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
}

// Each row misses the switch by one property: letter case, position, or a leading space. Ignoring
// case, searching all the arguments or trimming would each make one row fail.
TEST_F(FrameTest, OnlyAnExactFirstArgumentSelectsPackaging)
{
    // Packaging mode would ask its question; normal mode polls.
    for (const QStringList& args : {QStringList{QStringLiteral("--BUILD")},
                                    QStringList{QStringLiteral("x"), QStringLiteral("--build")},
                                    QStringList{QStringLiteral(" --build")}}) {
        SCOPED_TRACE(args.join(QLatin1Char(' ')).toStdString());
        // A folder each: a fake tool of the last start may still leave its mark.
        ProgramFolder start;
        RunningProgram program(start.executable(), args, start.environment());
        ASSERT_TRUE(wait_polling(start)) << program.read_stderr().toStdString();
        program.signal(SIGINT);
        ASSERT_TRUE(program.wait_exit(10s));
        EXPECT_EQ(program.exit_code(), 0);
        EXPECT_FALSE(program.stdout_so_far().contains("Build?"));
    }
}

TEST_F(FrameTest, WithoutTheProgramFileNoAutostartEntryIsWritten)
{
    // The same program under another name: nothing called Redivovod lies there.
    const QString renamed = pf.folder() + QStringLiteral("/Renamed");
    // Renaming, not copying, is the point: a copy would leave the original name in the folder.
    ASSERT_TRUE(QFile::rename(pf.executable(), renamed));
    RunningProgram program(renamed, {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << program.read_stderr().toStdString();
    EXPECT_FALSE(QFileInfo::exists(pf.autostart() + QStringLiteral("/Redivovod.desktop")));
    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
}

}  // namespace
