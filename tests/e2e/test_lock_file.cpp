// The single-instance lock file through the real program: the user's own
// runtime folder as the default temporary folder, and a temporary folder
// that every user may write to, with a second user played by a child that
// drops to another uid.

#include "own_pid_namespace.h"
#include "program_fixture.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <ostream>

using namespace std::chrono_literals;

namespace {

// One refusal test spells this number out in the message it expects, so both have to change
// together.
constexpr unsigned kOtherUid = 65534;

QByteArray read_file(const QString& path)
{
    QFile f(path);
    return f.open(QIODevice::ReadOnly) ? f.readAll() : QByteArray();
}

struct stat stat_of(const QString& path)
{
    // lstat describes a symbolic link itself, not its target. The braces zero the struct, so a
    // failed call gives mode 0 and not leftover stack content.
    struct stat st {};
    ::lstat(QFile::encodeName(path).constData(), &st);
    return st;
}

bool polling(const ProgramFolder& pf)
{
    return wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")); }, 20s);
}

class LockFileDefaultFolder : public InOwnPidNamespace {};

TEST_F(LockFileDefaultFolder, WithoutTheThreeVariablesIsTheUsersRuntimeFolder)
{
    ProgramFolder pf;
    const QString runtime = pf.root() + QStringLiteral("/runtime");
    ASSERT_TRUE(QDir().mkpath(runtime));
    // The XDG standard requires mode 0700 for a runtime folder, and what mkpath creates depends on
    // the umask.
    ASSERT_EQ(::chmod(QFile::encodeName(runtime).constData(), 0700), 0);
    QProcessEnvironment env = pf.environment();
    for (const char* name : {"TMPDIR", "TEMP", "TMP"})
        env.remove(QLatin1String(name));
    env.insert(QStringLiteral("XDG_RUNTIME_DIR"), runtime);

    RunningProgram program(pf.executable(), {}, env);
    ASSERT_TRUE(polling(pf)) << program.read_stderr().toStdString();
    // Only the folder differs from the usual lock path; the file name is taken from there
    // unchanged.
    EXPECT_TRUE(QFileInfo::exists(runtime + QLatin1Char('/') + QFileInfo(pf.lock_file()).fileName()));
    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
}

// TMPDIR names a folder that every user may write to, like /tmp.
class SharedTempFolder : public InOwnPidNamespace {
protected:
    void SetUp() override
    {
        InOwnPidNamespace::SetUp();
        // The base class may have skipped already, and its skip does not leave this function. The
        // conditions are all tested before the folders are opened up to other users.
        if (IsSkipped())
            return;
        if (::geteuid() != 0)
            GTEST_SKIP() << "needs root to act as a second user";
        if (setpriv_.isEmpty())
            GTEST_SKIP() << "needs setpriv to act as a second user";
        // The second user reaches the program and the shared folder.
        ASSERT_EQ(::chmod(QFile::encodeName(pf.root()).constData(), 0755), 0);
        ASSERT_TRUE(QDir().mkpath(shared()));
        // The sticky bit lets every user create files here but not remove or rename those of
        // others. It is set with chmod because the umask would cut a mode given at creation.
        ASSERT_EQ(::chmod(QFile::encodeName(shared()).constData(), 01777), 0);
    }

    QString shared() const { return pf.root() + QStringLiteral("/shared"); }
    QString lock() const { return shared() + QLatin1Char('/') + QFileInfo(pf.lock_file()).fileName(); }
    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = pf.environment();
        env.insert(QStringLiteral("TMPDIR"), shared());
        return env;
    }
    // Changing the uid alone would leave root's groups in place, and with them access through
    // group permissions. The closing "--" ends setpriv's own options, so that a "-c" in the
    // command reaches the shell.
    QStringList as_other_user(const QStringList& command) const
    {
        return QStringList{QStringLiteral("--reuid=%1").arg(kOtherUid), QStringLiteral("--regid=%1").arg(kOtherUid),
                           QStringLiteral("--clear-groups"), QStringLiteral("--")} +
               command;
    }
    // Runs a shell script as the second user, the arguments as $1, $2...;
    // its exit code.
    int run_as_other_user(const QString& script, const QStringList& args = {}) const
    {
        QProcess p;
        // The "sh" after the script becomes $0, so the given arguments start at $1. Passing paths
        // this way, and not inside the script text, keeps any spaces in them intact.
        p.start(setpriv_, as_other_user(QStringList{QStringLiteral("/bin/sh"), QStringLiteral("-c"), script,
                                                    QStringLiteral("sh")} +
                                        args));
        // A shell that did not start, timed out or crashed gives -1, which no real exit code can
        // equal, since those run from 0 to 255.
        return p.waitForFinished(20000) && p.exitStatus() == QProcess::NormalExit ? p.exitCode() : -1;
    }
    // The start ends at once with exit code 1 and one line on standard
    // error that names the lock file and says why.
    void expect_refused(RunningProgram& program, const QByteArray& reason) const
    {
        // A failed assertion leaves only this helper, not the test that called it, so the caller's
        // checks on the file itself still run.
        ASSERT_TRUE(program.wait_exit(20s));
        EXPECT_EQ(program.exit_code(), 1);
        const QByteArray err = program.stderr_so_far();
        EXPECT_EQ(err.count('\n'), 1) << err.toStdString();
        EXPECT_TRUE(err.endsWith('\n')) << err.toStdString();
        EXPECT_TRUE(err.contains(QFile::encodeName(lock()) + " is not used: " + reason)) << err.toStdString();
        EXPECT_FALSE(program.stdout_so_far().contains("Build?"));
    }

    ProgramFolder pf;
    // Empty when the tool is not installed; SetUp tests for that, as this is initialised before it
    // runs.
    QString setpriv_ = QStandardPaths::findExecutable(QStringLiteral("setpriv"));
};

TEST_F(SharedTempFolder, AnotherUsersLinkIsNotFollowed)
{
    const QString victim = pf.root() + QStringLiteral("/victim");
    {
        QFile f(victim);
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        f.write("precious");
    }
    ASSERT_EQ(run_as_other_user(QStringLiteral("ln -s \"$1\" \"$2\""), {victim, lock()}), 0);

    RunningProgram program(pf.executable(), {}, environment());
    expect_refused(program, "it is a symbolic link");
    // Opening the lock file through the link with truncation would have emptied this file, which
    // root may write to.
    EXPECT_EQ(read_file(victim), QByteArray("precious"));
    EXPECT_TRUE(QFileInfo(lock()).isSymLink());
}

TEST_F(SharedTempFolder, AnotherUsersFileIsLeftAsItIs)
{
    ASSERT_EQ(run_as_other_user(QStringLiteral("printf theirs > \"$1\""), {lock()}), 0);

    RunningProgram program(pf.executable(), {}, environment());
    expect_refused(program, "it belongs to another user (uid 65534)");
    // Root could open this file despite its owner, so permissions alone would not protect the
    // content; only the owner check does.
    EXPECT_EQ(read_file(lock()), QByteArray("theirs"));
    EXPECT_EQ(stat_of(lock()).st_uid, kOtherUid);
}

TEST_F(SharedTempFolder, LockFileOfRootEndsAnotherUsersStartWithOneLine)
{
    {
        // The first start runs as root and leaves its lock file behind on exit. No lock is held
        // any more, so the refusal below comes from the file's owner alone.
        RunningProgram first(pf.executable(), {}, environment());
        ASSERT_TRUE(polling(pf)) << first.read_stderr().toStdString();
        first.signal(SIGINT);
        ASSERT_TRUE(first.wait_exit(10s));
    }
    QProcessEnvironment env = environment();
    // setpriv changes the ids but not the environment, so HOME would otherwise still name the home
    // of the user running the test.
    env.insert(QStringLiteral("HOME"), pf.root());
    // setpriv replaces itself with the program, so the exit code and standard error seen here are
    // the program's own.
    RunningProgram other(setpriv_, as_other_user({pf.executable()}), env);
    expect_refused(other, "it belongs to another user (uid 0)");
    EXPECT_EQ(stat_of(lock()).st_uid, 0u);
}

struct Earlier {
    const char* name;
    bool left_readable;  // an earlier start left the file readable by everybody
};
void PrintTo(const Earlier& row, std::ostream* os) { *os << row.name; }

class PrivateLockFile : public SharedTempFolder, public testing::WithParamInterface<Earlier> {};

// Another user who could open the file could hold a lock on it and so
// keep the program from starting.
TEST_P(PrivateLockFile, AnotherUserCannotOpenIt)
{
    if (GetParam().left_readable) {
        QFile f(lock());
        ASSERT_TRUE(f.open(QIODevice::WriteOnly));
        // The file belongs to the program's own user, so it is accepted; what has to change is its
        // mode, from 0644 to 0600. Setting it by chmod makes the starting mode independent of the
        // umask.
        ASSERT_EQ(::chmod(QFile::encodeName(lock()).constData(), 0644), 0);
    }
    RunningProgram program(pf.executable(), {}, environment());
    ASSERT_TRUE(polling(pf)) << program.read_stderr().toStdString();
    // The mask removes the file type bits: 0100600 & 07777 is 0600. Set-id and sticky bits stay in
    // the comparison.
    EXPECT_EQ(stat_of(lock()).st_mode & 07777, 0600u);
    // Opening for reading is enough to test, because flock works on a read-only descriptor too.
    // When the redirection of exec fails, the shell ends with a non-zero code.
    EXPECT_NE(run_as_other_user(QStringLiteral("exec 3< \"$1\""), {lock()}), 0);
    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
}

INSTANTIATE_TEST_SUITE_P(Starts, PrivateLockFile,
                         testing::Values(Earlier{"Created", false}, Earlier{"LeftReadableByAnEarlierStart", true}),
                         [](const testing::TestParamInfo<Earlier>& info) { return std::string(info.param.name); });

}  // namespace
