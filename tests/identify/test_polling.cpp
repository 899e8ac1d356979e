#include "fake_tools.h"
#include "monitor/main_window.h"
#include "support/program_info.h"
#include "support/shell_execution.h"

#include <gtest/gtest.h>

#include <QApplication>
#include <QFile>
#include <QTest>
#include <QThread>

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <memory>
#include <thread>
#include <vector>

namespace {

struct Emission {
    int device_type;
    QString device_id;
    bool delivered_on_main_thread;
};

const QByteArray kFastboot1 = "0123456789ABCDEF\tfastboot\n";
const QByteArray kFastboot2 = "FEDCBA9876543210\tfastboot\n";
const QByteArray kAdb = "Converted string: 02.Y.QZ.AB123456\n";

// A tray object polling fake tools whose answers come from files in the fake
// folder; each tool appends a line to its ".starts" file as it begins and to
// its ".calls" file as its very last action, each line the time in
// nanoseconds. The USB step runs for real and finds no device of the watched
// kind on this machine.
class Polling : public testing::Test {
protected:
    void SetUp() override
    {
        qputenv("REDIVOVOD_MES_HOST", "127.0.0.1");
        QFile::copy(QStringLiteral(REDIVOVOD_SOURCE_DIR "/resources/favicon.ico"),
                    tools.file(QStringLiteral("favicon.ico")));
        set_program_info(make_program_info(tools.folder()));
        for (const char* tool : {"fastboot", "adb"}) {
            tools.write_tool(QString::fromLatin1(tool),
                             QStringLiteral("date +%s%N >> \"$DIR/%1.starts\"; cat \"$DIR/%1.out\" 2>/dev/null; "
                                            "sleep \"$(cat \"$DIR/%1.delay\" 2>/dev/null || echo 0)\"; "
                                            "date +%s%N >> \"$DIR/%1.calls\"")
                                 .arg(QLatin1String(tool)));
        }
    }

    void start()
    {
        window = std::make_unique<MainWindow>(QStringLiteral("Redivovod"), QStringLiteral("1.0.0.5"));
        QObject::connect(window.get(), &MainWindow::signal_on_current_device_changed, &receiver,
                         [this](int device_type, const QString& device_id) {
                             emissions.push_back(
                                 {device_type, device_id, QThread::currentThread() == qApp->thread()});
                         });
        QObject::connect(
            window.get(), &MainWindow::signal_on_current_device_changed, &receiver,
            [this](int, const QString&) {
                if (QThread::currentThread() == qApp->thread())
                    emitted_on_main_thread = true;
            },
            Qt::DirectConnection);
    }

    // Runs the event loop until the tool has run `turns` more times.
    bool wait_turns(const char* tool, int turns)
    {
        const QString calls = QString::fromLatin1(tool) + QStringLiteral(".calls");
        const int target = tools.line_count(calls) + turns;
        return QTest::qWaitFor([&] { return tools.line_count(calls) >= target; }, 20000);
    }

    bool wait_emissions(size_t count)
    {
        return QTest::qWaitFor([&] { return emissions.size() >= count; }, 20000);
    }

    FakeTools tools;
    QObject receiver;
    std::unique_ptr<MainWindow> window;
    std::vector<Emission> emissions;
    std::atomic<bool> emitted_on_main_thread{false};
};

// Each change is announced once, repeats not at all, and the handler side of
// the queued signal runs on the main thread.
TEST_F(Polling, AnnouncesEveryChangeAndOnlyChanges)
{
    start();
    ASSERT_TRUE(wait_turns("adb", 2));
    QCoreApplication::processEvents();
    EXPECT_TRUE(emissions.empty()) << "no device at start announces nothing";

    struct Step {
        const char* what;
        const char* file;
        QByteArray content;  // empty: the file is removed
        int device_type;
        QString device_id;
        const char* repeating_tool;
    };
    const Step steps[] = {
        {"adb device appears", "adb.out", kAdb, 3, QStringLiteral("AB123456"), "adb"},
        {"fastboot is preferred to adb", "fastboot.out", kFastboot1, 2, QStringLiteral("0123456789ABCDEF"),
         "fastboot"},
        {"identifier changes without a type 0 between", "fastboot.out", kFastboot2, 2,
         QStringLiteral("FEDCBA9876543210"), "fastboot"},
        {"device disappears", "fastboot.out", QByteArray(), 0, QString(), "adb"},
    };
    for (const Step& step : steps) {
        SCOPED_TRACE(step.what);
        const size_t before = emissions.size();
        if (step.content.isEmpty())
            tools.remove_file(QString::fromLatin1(step.file));
        else
            tools.write_file(QString::fromLatin1(step.file), step.content);
        ASSERT_TRUE(wait_emissions(before + 1));
        EXPECT_EQ(emissions.back().device_type, step.device_type);
        EXPECT_EQ(emissions.back().device_id, step.device_id);
        EXPECT_TRUE(emissions.back().delivered_on_main_thread);
        // Later turns see the same device: nothing more.
        ASSERT_TRUE(wait_turns(step.repeating_tool, 2));
        QCoreApplication::processEvents();
        EXPECT_EQ(emissions.size(), before + 1);
        // adb no longer answers once fastboot does, so it cannot interfere with the disappearance.
        if (step.device_type == 2)
            tools.remove_file(QStringLiteral("adb.out"));
    }
    EXPECT_FALSE(emitted_on_main_thread) << "the signal is emitted on the polling thread";
}

TEST_F(Polling, DeviceAtStartIsAnnouncedAfterTheFirstTurn)
{
    tools.write_file(QStringLiteral("fastboot.out"), kFastboot1);
    const auto constructed = std::chrono::steady_clock::now();
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tools.line_count(QStringLiteral("fastboot.starts")) >= 1; }, 20000));
    // The rest comes before the first turn (a lower bound only).
    EXPECT_GE(std::chrono::steady_clock::now() - constructed, std::chrono::milliseconds(550));
    ASSERT_TRUE(wait_emissions(1));
    EXPECT_EQ(emissions[0].device_type, 2);
    EXPECT_EQ(emissions[0].device_id, QStringLiteral("0123456789ABCDEF"));
    EXPECT_EQ(tools.line_count(QStringLiteral("adb.starts")), 0) << "no step after the one that answered";
}

// The rest lies between one turn's last step and the next turn's first.
TEST_F(Polling, RestsBetweenTurns)
{
    start();
    ASSERT_TRUE(wait_turns("adb", 4));
    const auto times = [&](const char* name) {
        std::vector<qint64> ns;
        QFile in(tools.file(QString::fromLatin1(name)));
        if (in.open(QIODevice::ReadOnly)) {
            for (const QByteArray& line : in.readAll().split('\n')) {
                if (!line.isEmpty())
                    ns.push_back(line.toLongLong());
            }
        }
        return ns;
    };
    const std::vector<qint64> turn_ends = times("adb.calls");
    const std::vector<qint64> turn_starts = times("fastboot.starts");
    ASSERT_GE(turn_ends.size(), 3u);
    ASSERT_GE(turn_starts.size(), turn_ends.size());
    for (size_t turn = 0; turn + 1 < turn_ends.size(); ++turn) {
        const qint64 gap_ms = (turn_starts[turn + 1] - turn_ends[turn]) / 1000000;
        EXPECT_GE(gap_ms, 550) << "after turn " << turn;
        // Loose: the rest, the USB step and one start of the shell.
        EXPECT_LT(gap_ms, 1300) << "after turn " << turn;
    }
}

// Clearing the running flag (what exit does first) lets the turn in progress
// finish and ends polling at the next test of the flag.
TEST_F(Polling, ClearedRunningFlagEndsPollingAfterTheTurn)
{
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tools.line_count(QStringLiteral("adb.calls")) >= 1; }, 20000));
    // The first turn's last tool has just ended: well inside the next rest.
    QTest::qWait(200);
    window->running = false;
    ASSERT_TRUE(QTest::qWaitFor([&] { return tools.line_count(QStringLiteral("adb.calls")) >= 2; }, 20000))
        << "the turn whose rest was running still asks the steps";
    QTest::qWait(1500);
    EXPECT_EQ(tools.line_count(QStringLiteral("adb.starts")), 2) << "and then polling ends";
}

// The tray object may go while a turn runs; the thread must not use it after.
TEST_F(Polling, DestroyedDuringATurn)
{
    tools.write_file(QStringLiteral("fastboot.delay"), "0.5");
    tools.write_file(QStringLiteral("fastboot.out"), kFastboot1);
    start();
    ASSERT_TRUE(QTest::qWaitFor([&] { return tools.line_count(QStringLiteral("fastboot.starts")) >= 1; }, 20000));
    window.reset();
    // The destructor waited for the turn; no thread polls any more.
    const int turns = tools.line_count(QStringLiteral("fastboot.starts"));
    QTest::qWait(1200);
    EXPECT_EQ(tools.line_count(QStringLiteral("fastboot.starts")), turns);
}

TEST_F(Polling, DestroyedDuringTheRest)
{
    start();
    window.reset();
    EXPECT_EQ(tools.line_count(QStringLiteral("fastboot.starts")), 0);
}

// Our own standard error, redirected into a file for the life of the object.
class CapturedOwnStderr {
public:
    explicit CapturedOwnStderr(const QString& path)
    {
        saved_ = ::dup(STDERR_FILENO);
        const int fd = ::open(path.toLocal8Bit().constData(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
        ::dup2(fd, STDERR_FILENO);
        ::close(fd);
    }
    ~CapturedOwnStderr()
    {
        ::dup2(saved_, STDERR_FILENO);
        ::close(saved_);
    }

private:
    int saved_;
};

// An error out of a step (here: the shell cannot be started, because an
// environment entry is longer than the kernel takes) ends the polling thread
// with a report on standard error.
TEST_F(Polling, ErrorOfAStepEndsThePollingThread)
{
    const QString report = tools.file(QStringLiteral("stderr"));
    {
        CapturedOwnStderr captured(report);
        QFile watch(report);
        ASSERT_TRUE(watch.open(QIODevice::ReadOnly));
        // Set before the thread starts: the environment is not changed under it.
        qputenv("REDIVOVOD_TEST_HUGE", QByteArray(256 * 1024, 'x'));
        start();
        QByteArray text;
        const bool reported = QTest::qWaitFor(
            [&] {
                text += watch.readAll();
                return text.contains("Exception in polling thread:");
            },
            20000);
        qunsetenv("REDIVOVOD_TEST_HUGE");
        ASSERT_TRUE(reported) << text.toStdString();
    }
    QFile in(report);
    ASSERT_TRUE(in.open(QIODevice::ReadOnly));
    const QList<QByteArray> lines = in.readAll().split('\n');
    const int at = lines.indexOf("Exception in polling thread:");
    ASSERT_GE(at, 0);
    ASSERT_GT(lines.size(), at + 1);
    EXPECT_TRUE(lines[at + 1].contains("could not be started")) << lines[at + 1].toStdString();
    // The thread is gone: a device that appears now is not announced.
    const int turns = tools.line_count(QStringLiteral("fastboot.starts"));
    tools.write_file(QStringLiteral("fastboot.out"), kFastboot1);
    QTest::qWait(1500);
    EXPECT_EQ(tools.line_count(QStringLiteral("fastboot.starts")), turns);
    EXPECT_TRUE(emissions.empty());
}

}  // namespace
