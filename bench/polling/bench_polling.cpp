// Polling costs, each against a baseline measured in the same run:
//  1. one polling turn (the three identification steps, no device, fake tools
//     that exit at once) against starting the same two commands with
//     posix_spawn and waiting; then the same turn with tools that write
//     without end, its time and the program's peak resident memory beside
//     the normal turn's;
//  2. CPU time and resident memory of the running program over a stretch of
//     idle polling against a minimal shell loop doing the same polling.
// Usage: bench_polling [--turns N] [--idle-seconds S]

#include "fake_tools.h"
#include "monitor/main_window.h"
#include "support/program_info.h"

#include <QDir>
#include <QFile>

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

extern char** environ;

namespace {

using Clock = std::chrono::steady_clock;

// Sorts its own copy. The list must not be empty; an even count gives the upper middle value, so
// 30 rounds return the 16th smallest.
double median(std::vector<double> values)
{
    std::sort(values.begin(), values.end());
    return values[values.size() / 2];
}

double ms_since(Clock::time_point start)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - start).count();
}

// Starts argv with its standard streams on the null device; returns the pid.
pid_t spawn(const std::vector<std::string>& args, char** env = environ)
{
    // The pointers lead into the strings of `args`, which outlive the call. posix_spawn does not
    // change them, so the const_cast is harmless.
    std::vector<char*> argv;
    for (const std::string& a : args)
        argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);
    posix_spawn_file_actions_t actions;
    // The child opens the null device as descriptors 0, 1 and 2, so its output cannot mix with the
    // report.
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = -1;
    // posix_spawn does not search PATH, so the first argument must be a path to the executable.
    const int rc = posix_spawn(&pid, argv[0], &actions, nullptr, argv.data(), env);
    posix_spawn_file_actions_destroy(&actions);
    // The error number is the return value and errno is not used. The file actions are already
    // destroyed here, on success and failure alike.
    if (rc != 0)
        throw std::runtime_error(std::string("posix_spawn: ") + std::strerror(rc));
    return pid;
}

void spawn_and_wait(const char* command)
{
    // The shell finds the command through PATH, and its own start is part of the baseline time.
    const pid_t pid = spawn({"/bin/sh", "-c", command});
    int status = 0;
    ::waitpid(pid, &status, 0);
}

// CPU times are in seconds and memory in kB. Values that cannot be read from /proc stay 0.
struct Usage {
    double self_cpu_s = 0;
    double children_cpu_s = 0;
    long rss_kb = 0;
    long peak_rss_kb = 0;
};

Usage usage_of(pid_t pid)
{
    Usage u;
    // /proc counts CPU time in clock ticks; at 100 ticks per second, 250 ticks are 2.5 s.
    const double tick = static_cast<double>(::sysconf(_SC_CLK_TCK));
    QFile stat(QStringLiteral("/proc/%1/stat").arg(pid));
    if (stat.open(QIODevice::ReadOnly)) {
        const QByteArray text = stat.readAll();
        // Fields after the command name: state is field 3; utime 14, stime 15, cutime 16, cstime 17.
        const QList<QByteArray> f = text.mid(text.lastIndexOf(')') + 2).split(' ');
        if (f.size() > 14) {
            u.self_cpu_s = (f[11].toDouble() + f[12].toDouble()) / tick;
            // The kernel adds a child's time here only once the parent has waited for it, so a
            // tool still running is not included.
            u.children_cpu_s = (f[13].toDouble() + f[14].toDouble()) / tick;
        }
    }
    QFile status(QStringLiteral("/proc/%1/status").arg(pid));
    if (status.open(QIODevice::ReadOnly)) {
        // Both labels are six characters long with their colon. What follows is trimmed and cut at
        // the first blank, so "5120 kB" gives 5120.
        for (const QByteArray& line : status.readAll().split('\n')) {
            if (line.startsWith("VmRSS:"))
                u.rss_kb = line.mid(6).trimmed().split(' ').first().toLong();
            else if (line.startsWith("VmHWM:"))
                u.peak_rss_kb = line.mid(6).trimmed().split(' ').first().toLong();
        }
    }
    return u;
}

// The peak resident memory of this process since the last call, in kB.
long take_peak_rss_kb()
{
    const long peak = usage_of(::getpid()).peak_rss_kb;
    QFile clear(QStringLiteral("/proc/self/clear_refs"));
    if (clear.open(QIODevice::WriteOnly))
        clear.write("5");  // resets the peak to the present size
    return peak;
}

// Median time of a whole turn (USB step included) over `turns` rounds, after two warm-up rounds.
double median_turn_ms(int turns)
{
    std::vector<double> times;
    for (int i = 0; i < turns + 2; ++i) {
        const auto start = Clock::now();
        MainWindow::get_chip_id_usb();
        MainWindow::get_chip_id();
        MainWindow::get_barcode();
        if (i >= 2)
            times.push_back(ms_since(start));
    }
    return median(times);
}

void bench_turn(int turns)
{
    FakeTools tools;
    set_program_info(make_program_info(tools.folder()));
    tools.write_tool(QStringLiteral("fastboot"), QString());
    tools.write_tool(QStringLiteral("adb"), QString());

    std::vector<double> baseline, commands;
    for (int i = 0; i < turns + 2; ++i) {
        auto start = Clock::now();
        spawn_and_wait("fastboot devices");
        spawn_and_wait("adb shell zezo_ft read -main_pcbid");
        const double b = ms_since(start);

        start = Clock::now();
        MainWindow::get_chip_id();
        MainWindow::get_barcode();
        const double c = ms_since(start);
        if (i >= 2) {  // the first rounds warm caches and load libraries
            baseline.push_back(b);
            commands.push_back(c);
        }
    }
    take_peak_rss_kb();
    const double t = median_turn_ms(turns);
    const long peak = take_peak_rss_kb();
    const double b = median(baseline), c = median(commands);
    std::printf("polling turn, no device, %d rounds (medians)\n", turns);
    std::printf("  posix_spawn + wait, both commands: %8.3f ms\n", b);
    std::printf("  fastboot and adb steps:            %8.3f ms  ratio %.2f\n", c, c / b);
    std::printf("  whole turn (USB step included):    %8.3f ms  ratio %.2f (aim: 1.2 or less)\n", t, t / b);
    std::printf("  peak RSS over the turns:           %8ld kB\n", peak);

    // Both tools write without end: each step stops at the capture limit, far
    // inside its time limit (1.0 s and 1.5 s), and memory stays flat.
    tools.write_tool(QStringLiteral("fastboot"), QStringLiteral("cat /dev/zero"));
    tools.write_tool(QStringLiteral("adb"), QStringLiteral("cat /dev/zero"));
    const double w = median_turn_ms(turns);
    const long writer_peak = take_peak_rss_kb();
    std::printf("polling turn, both tools writing without end, %d rounds (median)\n", turns);
    std::printf("  whole turn:                        %8.3f ms  (limits 1000 + 1500 ms)\n", w);
    std::printf("  peak RSS over the turns:           %8ld kB  (normal turn: %ld kB)\n", writer_peak, peak);
}

// Runs the command for a fixed time, samples its usage while it is still alive, then kills it.
// This suits programs that do not end by themselves.
Usage run_for(const std::vector<std::string>& args, const std::vector<std::string>& extra_env, double seconds)
{
    std::vector<std::string> env_strings;
    for (char** e = environ; *e; ++e)
        env_strings.emplace_back(*e);
    env_strings.insert(env_strings.end(), extra_env.begin(), extra_env.end());
    // Pointers are taken only after the last string has been added, because growing the vector
    // could move the strings.
    std::vector<char*> env;
    for (std::string& s : env_strings)
        env.push_back(s.data());
    env.push_back(nullptr);

    const pid_t pid = spawn(args, env.data());
    std::this_thread::sleep_for(std::chrono::duration<double>(seconds));
    // Must come before the kill: a dead process no longer reports its resident memory.
    const Usage u = usage_of(pid);
    ::kill(pid, SIGKILL);
    // Collects the killed process, so no zombie is left when the next run starts.
    int status = 0;
    ::waitpid(pid, &status, 0);
    return u;
}

void bench_idle(double seconds)
{
    FakeTools tools;
    // A program folder of its own: the executable, its icon and the fake tools.
    const QString program = tools.file(QStringLiteral("Redivovod"));
    // The path of the built program is a compile-time definition, so a missing build shows up here
    // as a failed copy.
    if (!QFile::copy(QStringLiteral(REDIVOVOD_PROGRAM_FILE), program))
        throw std::runtime_error("the program could not be copied; build the Redivovod target");
    QFile::setPermissions(program, QFileDevice::ReadOwner | QFileDevice::ExeOwner);
    QFile::copy(QStringLiteral(REDIVOVOD_SOURCE_DIR "/resources/favicon.ico"),
                tools.file(QStringLiteral("favicon.ico")));
    // Each run leaves a line, so the report can show that polling happened.
    tools.write_tool(QStringLiteral("fastboot"), QStringLiteral("echo >> \"$DIR/fastboot.calls\""));
    tools.write_tool(QStringLiteral("adb"), QStringLiteral("echo >> \"$DIR/adb.calls\""));

    const std::string folder = tools.folder().toStdString();
    // The lock file and anything else temporary stay in the throw-away folder.
    const std::vector<std::string> env = {"QT_QPA_PLATFORM=offscreen", "TMPDIR=" + folder,
                                          "REDIVOVOD_MES_HOST=127.0.0.1"};
    const Usage program_usage = run_for({program.toStdString()}, env, seconds);
    // The fake adb adds one line per call, and a polling turn calls it once, so lines stand for
    // turns.
    const int program_turns = tools.line_count(QStringLiteral("adb.calls"));
    // The shell loop writes to the same file, so its count has to start from nothing.
    tools.remove_file(QStringLiteral("adb.calls"));
    // The sleep sets the loop's pace: a turn takes at least 0.55 s, so a run of 5 s holds at most
    // 9 of them.
    const Usage loop_usage = run_for({"/bin/sh", "-c",
                                      "while :; do sleep 0.55; fastboot devices >/dev/null 2>&1; "
                                      "adb shell zezo_ft read -main_pcbid >/dev/null 2>&1; done"},
                                     env, seconds);
    const int loop_turns = tools.line_count(QStringLiteral("adb.calls"));

    std::printf("idle polling for %.1f s (CPU in s; memory in kB)\n", seconds);
    std::printf("  %-12s %6s %10s %10s %10s %10s\n", "", "turns", "own CPU", "child CPU", "RSS", "peak RSS");
    std::printf("  %-12s %6d %10.3f %10.3f %10ld %10ld\n", "program", program_turns, program_usage.self_cpu_s,
                program_usage.children_cpu_s, program_usage.rss_kb, program_usage.peak_rss_kb);
    std::printf("  %-12s %6d %10.3f %10.3f %10ld %10ld\n", "shell loop", loop_turns, loop_usage.self_cpu_s,
                loop_usage.children_cpu_s, loop_usage.rss_kb, loop_usage.peak_rss_kb);
    // Children are included because much of the polling work happens in the tools that are
    // started.
    const double program_total = program_usage.self_cpu_s + program_usage.children_cpu_s;
    const double loop_total = loop_usage.self_cpu_s + loop_usage.children_cpu_s;
    // Ticks are coarse, so a short run can report no CPU time at all; the ratio is then left out
    // rather than divided by zero.
    if (loop_total > 0)
        std::printf("  CPU ratio (own + children): %.2f\n", program_total / loop_total);
    if (loop_usage.rss_kb > 0)
        std::printf("  RSS ratio: %.1f\n", static_cast<double>(program_usage.rss_kb) / loop_usage.rss_kb);
}

}  // namespace

int main(int argc, char** argv)
{
    int turns = 30;
    double idle_seconds = 5;  // a smoke run; use 60 for the full measurement
    // Options are read as pairs of name and value, so a last option without a value is ignored.
    for (int i = 1; i + 1 < argc; i += 2) {
        if (std::strcmp(argv[i], "--turns") == 0)
            turns = std::max(1, std::atoi(argv[i + 1]));
        else if (std::strcmp(argv[i], "--idle-seconds") == 0)
            idle_seconds = std::max(1.0, std::atof(argv[i + 1]));
    }
    // A program that cannot be started or copied ends the whole benchmark with a message and exit
    // code 1. Figures already printed by the first part remain.
    try {
        bench_turn(turns);
        bench_idle(idle_seconds);
    } catch (const std::exception& e) {
        std::fprintf(stderr, "bench_polling: %s\n", e.what());
        return 1;
    }
    return 0;
}
