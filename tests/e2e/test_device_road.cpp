// One device after another through the real program: a USB device, a
// fastboot device and an adb device come and go, each looked up in an MES
// stand-in, while the test reads the program's console lines and watches
// its window on an X server of its own.

#include "own_pid_namespace.h"
#include "program_fixture.h"

#include "mes_standin.h"

#include <gtest/gtest.h>

#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>

#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <utility>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const char* const kKey = "FEDCBA9876543210FEDCBA9876543210";

// A failed ASSERT here leaves only this helper, so the calling test still runs on.
void write_file(const QString& path, const QByteArray& bytes)
{
    QFile f(path + QStringLiteral(".new"));
    ASSERT_TRUE(f.open(QIODevice::WriteOnly | QIODevice::Truncate));
    f.write(bytes);
    // Closing flushes the buffered bytes; without it the rename could expose a file that is still
    // incomplete.
    f.close();
    // Replaced in one step: the polling tools never read half a file.
    ASSERT_TRUE(::rename(QFile::encodeName(f.fileName()).constData(), QFile::encodeName(path).constData()) == 0);
}


class DeviceRoad : public InOwnPidNamespace {};

TEST_F(DeviceRoad, ComesAndGoesEachWayThenTheProgramExitsCleanly)
{
    XServer x;
    if (!x.valid() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";

    ordered_json records = ordered_json::object();
    records["USBSERIAL0000001"] = standin_record("QR-USB", "K461000000ABCD", "KVR71460001");
    records["0123456789ABCDEF"] = standin_record("QR-FASTBOOT", "WRONG", "KVR71460002");
    records["ABC123456789"] = ordered_json::object();
    records["ABC123456789"]["first"] = {{"info", "设备未登记"}};
    MesStandin mes(kKey, records);

    ProgramFolder pf;
    pf.write_tool(QStringLiteral("fastboot"),
                  ProgramFolder::fastboot_marking_path("cat \"$E2E_MARKS/fastboot.out\" 2>/dev/null\n"));
    pf.write_tool(QStringLiteral("adb"), "#!/bin/sh\ncat \"$E2E_MARKS/adb.out\" 2>/dev/null\nexit 0\n");
    const QString usb_dir = pf.root() + QStringLiteral("/usb");
    QDir().mkpath(usb_dir);
    ASSERT_TRUE(QFile::copy(QStringLiteral(FAKE_LIBUSB01_PATH), usb_dir + QStringLiteral("/libusb-0.1.so.4")));
    const QString usb = pf.marks() + QStringLiteral("/usb.script");

    QProcessEnvironment env = pf.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    env.insert(QStringLiteral("LD_LIBRARY_PATH"), usb_dir);
    env.insert(QStringLiteral("FAKE_USB_SCRIPT_FILE"), usb);
    env.insert(QStringLiteral("REDIVOVOD_MES_HOST"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("REDIVOVOD_MES_PORT"), QString::number(mes.port()));
    env.insert(QStringLiteral("REDIVOVOD_MES_SIGNING_KEY"), QString::fromLatin1(kKey));
    RunningProgram program(pf.executable(), {}, env);
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/fastboot.path")); }, 20s))
        << program.read_stderr().toStdString();

    const QString window = QStringLiteral("Product Information");
    QByteArray expected;
    const auto step = [&](const QByteArray& lines, bool visible) {
        expected += lines;
        ASSERT_TRUE(program.wait_stdout(expected, 20s))
            << "expected:\n" << expected.toStdString() << "got:\n" << program.read_stdout().toStdString()
            << program.read_stderr().toStdString();
        EXPECT_EQ(program.read_stdout(), expected);
        EXPECT_TRUE(wait_until([&] { return x.shows(window) == visible; }, 10s)) << "window visible: " << visible;
    };

    write_file(usb, usb_serial_script(QStringLiteral("USBSERIAL0000001")));
    step("Device connected\n", true);
    QFile::remove(usb);
    step("Device disconnected\n", false);

    write_file(pf.marks() + QStringLiteral("/fastboot.out"), "0123456789ABCDEF\tfastboot\n");
    step("Device connected\n", true);
    QFile::remove(pf.marks() + QStringLiteral("/fastboot.out"));
    step("Device disconnected\n", false);

    write_file(pf.marks() + QStringLiteral("/adb.out"), "Converted string: 02.Y.QZ.ABC123456789\n");
    step("Device connected\n设备未登记\n获取数据失败\n", true);
    QFile::remove(pf.marks() + QStringLiteral("/adb.out"));
    step("Device disconnected\n", false);

    // Every request the program sent passed the MES's checks.
    for (const MesStandin::Call& call : mes.calls())
        EXPECT_EQ(call.problem, "") << call.raw;
    EXPECT_EQ(mes.calls().size(), 5u);

    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(program.stderr_so_far().contains("Exit.\n"));
    EXPECT_FALSE(program.stdout_so_far().contains(kKey));
    EXPECT_FALSE(program.stderr_so_far().contains(kKey));
}

// A pipe whose reader has gone, as after `| head` or a closed log viewer.
class ReaderlessPipe {
public:
    ReaderlessPipe() { EXPECT_EQ(::pipe2(fds_, O_CLOEXEC), 0); }
    ~ReaderlessPipe() { close(); }
    // Opened by QProcess in this process, while the reader is still there.
    QString writer() const { return QStringLiteral("/proc/self/fd/%1").arg(fds_[1]); }
    void close()
    {
        for (int& fd : fds_)
            if (fd >= 0)
                ::close(std::exchange(fd, -1));
    }

private:
    int fds_[2] = {-1, -1};
};

struct BrokenStreamCase {
    const char* name;
    bool standard_output;
};

void PrintTo(const BrokenStreamCase& c, std::ostream* os) { *os << c.name; }

class BrokenStream : public InOwnPidNamespace, public testing::WithParamInterface<BrokenStreamCase> {};

TEST_P(BrokenStream, DeviceComesAndGoesAndSigintStillEndsAdbWithExitCodeZero)
{
    XServer x;
    if (!x.valid() || QStandardPaths::findExecutable(QStringLiteral("xdotool")).isEmpty())
        GTEST_SKIP() << "needs Xvfb and xdotool";
    ProgramFolder pf;
    // The fake fastboot also leaves the signals its shell started with ignored.
    pf.write_tool(QStringLiteral("fastboot"),
                  ProgramFolder::fastboot_marking_path("grep SigIgn /proc/$$/status > \"$E2E_MARKS/sigign.$$\"\n"
                                                       "mv -f \"$E2E_MARKS/sigign.$$\" \"$E2E_MARKS/sigign\"\n"
                                                       "cat \"$E2E_MARKS/fastboot.out\" 2>/dev/null\n"));
    const QString adb = pf.root() + QStringLiteral("/adb");
    ASSERT_TRUE(QFile::copy(QStringLiteral("/bin/sleep"), adb));
    QProcess outside_adb;
    outside_adb.start(adb, {QStringLiteral("300")});
    ASSERT_TRUE(outside_adb.waitForStarted());

    QProcessEnvironment env = pf.environment();
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    env.insert(QStringLiteral("DISPLAY"), x.display());
    ReaderlessPipe pipe;
    RunningProgram program(pf.executable(), {}, env, [&](QProcess& p) {
        if (GetParam().standard_output)
            p.setStandardOutputFile(pipe.writer());
        else
            p.setStandardErrorFile(pipe.writer());
    });
    pipe.close();
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(pf.marks() + QStringLiteral("/sigign")); }, 20s))
        << program.read_stderr().toStdString();
    QFile sigign(pf.marks() + QStringLiteral("/sigign"));
    ASSERT_TRUE(sigign.open(QIODevice::ReadOnly));
    const quint64 ignored = sigign.readAll().simplified().split(' ').value(1).toULongLong(nullptr, 16);
    EXPECT_EQ(ignored & (quint64(1) << (SIGPIPE - 1)), 0u) << "SIGPIPE ignored in the started commands";

    // The window shows after "Device connected" was written, and hides after "Device disconnected".
    const QString window = QStringLiteral("Product Information");
    write_file(pf.marks() + QStringLiteral("/fastboot.out"), "0123456789ABCDEF\tfastboot\n");
    EXPECT_TRUE(wait_until([&] { return x.shows(window); }, 20s)) << program.read_stderr().toStdString();
    QFile::remove(pf.marks() + QStringLiteral("/fastboot.out"));
    EXPECT_TRUE(wait_until([&] { return !x.shows(window); }, 20s)) << program.read_stderr().toStdString();

    program.signal(SIGINT);
    ASSERT_TRUE(program.wait_exit(10s));
    EXPECT_TRUE(program.exited_normally());
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(outside_adb.waitForFinished(10000)) << "the adb process was left running";
}

INSTANTIATE_TEST_SUITE_P(Streams, BrokenStream,
                         testing::Values(BrokenStreamCase{"standard_output", true},
                                         BrokenStreamCase{"standard_error", false}),
                         [](const testing::TestParamInfo<BrokenStreamCase>& info) { return info.param.name; });

}  // namespace
