// The program as a whole: single-instance lock, autostart entry, PATH for
// the platform tools, the already-running warning, and the clean exit on
// SIGINT that ends every adb process.

#include "program_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <signal.h>

using namespace std::chrono_literals;

namespace {

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

// Started once the tray object polls: the fake fastboot leaves PATH behind.
bool wait_polling(const ProgramFolder& pf)
{
    return wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")); }, 20s);
}



class FrameTest : public testing::Test {
protected:
    ProgramFolder pf;
};

TEST_F(FrameTest, WritesAutostartEntryAndPutsPlatformToolsFirstOnPath)
{
    QProcessEnvironment env = pf.environment();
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

TEST_F(FrameTest, MissingAutostartFolderIsNotCreatedAndTheStartGoesOn)
{
    QDir(pf.autostart()).removeRecursively();
    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();
    EXPECT_FALSE(QFileInfo::exists(pf.autostart()));
    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
}

TEST_F(FrameTest, EmptiesALockFileWithContent)
{
    {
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
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 1);
    EXPECT_TRUE(first.stderr_so_far().contains(pf.lock_file().toUtf8())) << first.stderr_so_far().toStdString();
}

TEST_F(FrameTest, KilledInstanceWithARunningChildDoesNotBlockTheNextStart)
{
    // The fake adb leaves a child behind that outlives the killed instance.
    pf.write_tool(QStringLiteral("adb"), "#!/bin/sh\n[ -e \"$E2E_MARKS/child\" ] || { touch \"$E2E_MARKS/child\"; "
                                         "setsid sleep 60 >/dev/null 2>&1 < /dev/null & }\nexit 0\n");
    {
        RunningProgram first(pf.executable(), {}, pf.environment());
        ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/child")); }, 20s));
        first.signal(SIGKILL);
        ASSERT_TRUE(first.wait_exit(10s));
    }
    QFile::remove(pf.marks() + QStringLiteral("/fastboot.path"));
    RunningProgram next(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << next.read_stderr().toStdString();
    EXPECT_EQ(next.process().state(), QProcess::Running);
    next.signal(SIGINT);
    ASSERT_TRUE(next.wait_exit(10s));
    EXPECT_EQ(next.exit_code(), 0);
    QProcess::execute(QStringLiteral("pkill"), {QStringLiteral("-f"), QStringLiteral("^sleep 60$")});
}

TEST_F(FrameTest, SecondInstanceWarnsAndCopyElsewhereRunsAndSigintEndsAdb)
{
    XServer x;
    if (!x.valid() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";

    RunningProgram first(pf.executable(), {}, pf.environment());
    ASSERT_TRUE(wait_polling(pf)) << first.read_stderr().toStdString();

    // Same folder, and the same executable under another name: both refused.
    for (const QString& name : {QStringLiteral("Redivovod"), QStringLiteral("Renamed")}) {
        SCOPED_TRACE(name.toStdString());
        const QString exe = pf.folder() + QLatin1Char('/') + name;
        if (exe != pf.executable()) {
            ASSERT_TRUE(QFile::copy(pf.executable(), exe));
        }
        QFile::setPermissions(exe, QFileInfo(pf.executable()).permissions());
        QProcessEnvironment env = pf.environment();
        env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
        env.insert(QStringLiteral("DISPLAY"), x.display());
        RunningProgram second(exe, {QStringLiteral("--build")}, env);
        QByteArray ids;
        ASSERT_EQ(run_xdotool(x.display(), {QStringLiteral("search"), QStringLiteral("--sync"),
                                            QStringLiteral("--name"), QStringLiteral("^Warning$")}, &ids), 0);
        const QString id = QString::fromLatin1(ids.split('\n').first());
        run_xdotool(x.display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), id});
        run_xdotool(x.display(), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(second.wait_exit(15s));
        EXPECT_EQ(second.exit_code(), 1);
        EXPECT_FALSE(second.stdout_so_far().contains("Build?"));
    }

    // A copy in another folder has a lock of its own.
    ProgramFolder other;
    RunningProgram elsewhere(other.executable(), {}, other.environment());
    ASSERT_TRUE(wait_polling(other)) << elsewhere.read_stderr().toStdString();

    // A process named like the adb program, not started by the program.
    const QString adb_dir = pf.root() + QStringLiteral("/other-adb");
    QDir().mkpath(adb_dir);
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), adb_dir + QStringLiteral("/adb")));
    QProcess adb;
    adb.start(adb_dir + QStringLiteral("/adb"), {QStringLiteral("300")});
    ASSERT_TRUE(adb.waitForStarted());

    first.signal(SIGINT);
    ASSERT_TRUE(first.wait_exit(10s));
    EXPECT_EQ(first.exit_code(), 0);
    EXPECT_TRUE(first.stderr_so_far().contains("Exit.\n")) << first.stderr_so_far().toStdString();
    ASSERT_TRUE(adb.waitForFinished(10000));
    EXPECT_EQ(adb.exitStatus(), QProcess::CrashExit);

    EXPECT_EQ(elsewhere.process().state(), QProcess::Running);
    elsewhere.signal(SIGINT);
    ASSERT_TRUE(elsewhere.wait_exit(10s));
    EXPECT_EQ(elsewhere.exit_code(), 0);
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
