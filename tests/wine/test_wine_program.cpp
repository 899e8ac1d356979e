// The 32-bit Windows program under Wine, driven from the Linux side: its
// runnable folder copied into a throw-away folder, fake platform tools as
// .cmd scripts that cmd.exe finds through its PATHEXT search, the MES
// stand-in on Linux, and the program's windows on the X server of the run.
// scripts/test-windows.sh starts it with the Wine prefix, the X server and
// the Windows build in its environment.

#include "mes_standin.h"
#include "tests/e2e/program_fixture.h"

#include <gtest/gtest.h>

#include <QCoreApplication>
#include <QDir>
#include <QDirIterator>
#include <QFile>
#include <QFileInfo>
#include <QProcess>
#include <QRegularExpression>
#include <QTemporaryDir>
#include <QThread>

#include <memory>
#include <stdexcept>

using namespace std::chrono_literals;
using nlohmann::ordered_json;

namespace {

const char* const kKey = "FEDCBA9876543210FEDCBA9876543210";

// What the run hands in: the Windows program folder, the MinGW-built fakes
// and where pictures of the screen go.
struct WineSetup {
    QString program_dir = qEnvironmentVariable("REDIVOVOD_WINE_PROGRAM_DIR");
    QString fake_tool = qEnvironmentVariable("REDIVOVOD_WINE_FAKE_TOOL");
    QString fake_libusb = qEnvironmentVariable("REDIVOVOD_WINE_FAKE_LIBUSB");
    QString shots = qEnvironmentVariable("REDIVOVOD_WINE_SHOTS");
    bool valid() const
    {
        return !program_dir.isEmpty() && !fake_tool.isEmpty() && !fake_libusb.isEmpty() && !shots.isEmpty() &&
               !qEnvironmentVariableIsEmpty("WINEPREFIX") && !qEnvironmentVariableIsEmpty("DISPLAY");
    }
};

// The same file as Wine's programs see it: the Linux root is drive Z:.
QString windows_path(const QString& linux_path)
{
    return QStringLiteral("Z:") + QString(linux_path).replace(QLatin1Char('/'), QLatin1Char('\\'));
}

QByteArray read_file(const QString& path)
{
    QFile file(path);
    return file.open(QIODevice::ReadOnly) ? file.readAll() : QByteArray();
}

void write_file(const QString& path, const QByteArray& bytes)
{
    QFile file(path + QStringLiteral(".new"));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(bytes) != bytes.size())
        throw std::runtime_error("cannot write " + path.toStdString());
    file.close();
    // Replaced in one step: the polling tools never read half a file.
    QFile::remove(path);
    if (!QFile::rename(file.fileName(), path))
        throw std::runtime_error("cannot move " + path.toStdString());
}

void copy_tree(const QString& from, const QString& to)
{
    QDirIterator it(from, QDir::Files, QDirIterator::Subdirectories);
    while (it.hasNext()) {
        const QString source = it.next();
        const QString target = to + source.mid(from.size());
        QDir().mkpath(QFileInfo(target).path());
        if (!QFile::copy(source, target))
            throw std::runtime_error("cannot copy " + source.toStdString());
    }
}

// A copy of the runnable Windows folder in a folder of its own, with fake
// platform tools. Nothing of the build tree's DLL search path reaches its
// runs. Their temporary folder is the Wine prefix's (Wine sets TEMP and TMP
// itself, and needs TMPDIR for its own files).
class WineFolder {
public:
    explicit WineFolder(const WineSetup& setup)
    {
        if (!root_.isValid())
            throw std::runtime_error("no scratch folder");
        copy_tree(setup.program_dir, folder());
        for (const QString& sub : {QStringLiteral("program/platform-tools"), QStringLiteral("marks")})
            QDir(root_.path()).mkpath(sub);
    }

    QString folder() const { return root_.path() + QStringLiteral("/program"); }
    QString marks() const { return root_.path() + QStringLiteral("/marks"); }
    QString path(const QString& name) const { return root_.path() + QLatin1Char('/') + name; }

    // A batch file in platform-tools that types marks/<name>.out when it exists.
    void write_typing_tool(const QString& name) const
    {
        const QString out = windows_path(marks() + QLatin1Char('/') + name + QStringLiteral(".out"));
        write_file(folder() + QStringLiteral("/platform-tools/") + name + QStringLiteral(".cmd"),
                   "@if exist \"" + out.toUtf8() + "\" type \"" + out.toUtf8() + "\"\r\n");
    }

    QProcessEnvironment environment() const
    {
        QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
        env.remove(QStringLiteral("WINEPATH"));
        env.remove(QStringLiteral("REDIVOVOD_MES_SIGNING_KEY"));
        return env;
    }

private:
    QTemporaryDir root_;
};

// One Windows program started through wine, its standard streams in files
// (a pipe would stay open as long as Wine's own background processes).
class WineRun {
public:
    WineRun(const QString& streams, const QStringList& command, const QProcessEnvironment& env,
            const QString& working_dir, const QString& input = QProcess::nullDevice())
        : out_(streams + QStringLiteral(".out")), err_(streams + QStringLiteral(".err"))
    {
        process_.setProcessEnvironment(env);
        process_.setWorkingDirectory(working_dir);
        process_.setStandardInputFile(input);
        process_.setStandardOutputFile(out_);
        process_.setStandardErrorFile(err_);
        process_.start(QStringLiteral("wine"), command);
        if (!process_.waitForStarted(10000))
            throw std::runtime_error("wine did not start");
    }
    ~WineRun()
    {
        if (process_.state() != QProcess::NotRunning) {
            process_.kill();
            process_.waitForFinished(5000);
        }
    }

    // The streams with the C runtime's CR LF line ends read as LF.
    QByteArray out() const { return read_file(out_).replace("\r\n", "\n"); }
    QByteArray err() const { return read_file(err_).replace("\r\n", "\n"); }
    bool wait_out(const QByteArray& text, std::chrono::milliseconds limit) const
    {
        return wait_until([&] { return out().contains(text); }, limit);
    }
    bool wait_exit(std::chrono::milliseconds limit) { return process_.waitForFinished(int(limit.count())); }
    int exit_code() const { return process_.exitCode(); }
    bool running() const { return process_.state() == QProcess::Running; }

private:
    QString out_;
    QString err_;
    QProcess process_;
};

QString display() { return qEnvironmentVariable("DISPLAY"); }

// The id of a visible window of exactly that title, empty when there is none.
QString window_id(const QString& title)
{
    QByteArray ids;
    run_xdotool(display(), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                            QLatin1Char('^') + title + QLatin1Char('$')},
                &ids);
    return QString::fromLatin1(ids.split('\n').first().trimmed());
}

bool wait_window(const QString& title, bool visible, std::chrono::milliseconds limit)
{
    return wait_until([&] { return window_id(title).isEmpty() != visible; }, limit);
}

// Clicks a point of a window, given relative to its top left corner.
void click(const QString& id, int x, int y, int button)
{
    run_xdotool(display(), {QStringLiteral("mousemove"), QStringLiteral("--window"), id, QString::number(x),
                            QString::number(y), QStringLiteral("click"), QString::number(button)});
}

void take_screenshot(const QString& file)
{
    QProcess import;
    import.start(QStringLiteral("import"), {QStringLiteral("-window"), QStringLiteral("root"), file});
    import.waitForFinished(20000);
}

// A file of the test's own at a fixed path inside the Wine prefix, removed
// with the object.
class PrefixFile {
public:
    PrefixFile(const QString& path_in_prefix, const QString& source)
        : path_(qEnvironmentVariable("WINEPREFIX") + QLatin1Char('/') + path_in_prefix)
    {
        if (QFileInfo::exists(path_))
            throw std::runtime_error("already in the prefix: " + path_.toStdString());
        QDir().mkpath(QFileInfo(path_).path());
        if (!QFile::copy(source, path_))
            throw std::runtime_error("cannot copy to " + path_.toStdString());
    }
    ~PrefixFile() { QFile::remove(path_); }
    PrefixFile(const PrefixFile&) = delete;
    PrefixFile& operator=(const PrefixFile&) = delete;

private:
    QString path_;
};

class WineProgram : public testing::Test {
protected:
    void SetUp() override
    {
        if (!setup.valid())
            GTEST_SKIP() << "run by scripts/test-windows.sh, which hands in the Windows build and Wine";
    }

    WineSetup setup;
};

TEST_F(WineProgram, DeviceRoadSecondInstanceAndTrayExitEndingAdb)
{
    const PrefixFile libusb(QStringLiteral("drive_c/windows/system32/libusb0.dll"), setup.fake_libusb);
    ordered_json records = ordered_json::object();
    records["USBSERIAL0000001"] = standin_record("QR-USB", "K461000000ABCD", "KVR71460001");
    records["0123456789ABCDEF"] = standin_record("QR-FASTBOOT", "WRONG", "KVR71460002");
    records["ABC123456789"] = ordered_json::object();
    records["ABC123456789"]["first"] = {{"info", "设备未登记"}};
    MesStandin mes(kKey, records);

    WineFolder wf(setup);
    wf.write_typing_tool(QStringLiteral("fastboot"));
    wf.write_typing_tool(QStringLiteral("adb"));
    QProcessEnvironment env = wf.environment();
    env.insert(QStringLiteral("REDIVOVOD_MES_HOST"), QStringLiteral("127.0.0.1"));
    env.insert(QStringLiteral("REDIVOVOD_MES_PORT"), QString::number(mes.port()));
    env.insert(QStringLiteral("REDIVOVOD_MES_SIGNING_KEY"), QString::fromLatin1(kKey));
    const QString usb = wf.marks() + QStringLiteral("/usb.script");
    env.insert(QStringLiteral("FAKE_USB_SCRIPT_FILE"), windows_path(usb));
    const QStringList start = {wf.folder() + QStringLiteral("/Redivovod.exe"), QStringLiteral("-platform"),
                               QStringLiteral("windows")};

    WineRun program(wf.path(QStringLiteral("first")), start, env, wf.folder());
    ASSERT_TRUE(wait_window(QStringLiteral("Wine System Tray"), true, 60s)) << program.err().toStdString();

    // Through the fake libusb0.dll at its fixed path.
    write_file(usb, usb_serial_script(QStringLiteral("USBSERIAL0000001")));
    ASSERT_TRUE(program.wait_out("Device connected\n", 30s)) << program.out().toStdString() << program.err().toStdString();
    ASSERT_TRUE(wait_window(QStringLiteral("Product Information"), true, 20s));
    ASSERT_TRUE(wait_until([&] { return mes.calls().size() == 2; }, 20s));
    // The slide-in takes 450 ms; then the record is on screen.
    QThread::msleep(2000);
    take_screenshot(setup.shots + QStringLiteral("/wine-window-usb.png"));
    QFile::remove(usb);
    ASSERT_TRUE(program.wait_out("Device connected\nDevice disconnected\n", 30s)) << program.out().toStdString();
    EXPECT_TRUE(wait_window(QStringLiteral("Product Information"), false, 20s));

    // A DID that does not fit the model's pattern.
    write_file(wf.marks() + QStringLiteral("/fastboot.out"), "0123456789ABCDEF\tfastboot\r\n");
    ASSERT_TRUE(program.wait_out("Device disconnected\nDevice connected\n", 30s)) << program.out().toStdString();
    ASSERT_TRUE(wait_window(QStringLiteral("Product Information"), true, 20s));
    ASSERT_TRUE(wait_until([&] { return mes.calls().size() == 4; }, 20s));
    QThread::msleep(2000);
    take_screenshot(setup.shots + QStringLiteral("/wine-window-fastboot.png"));
    write_file(wf.marks() + QStringLiteral("/fastboot.out"), "");
    ASSERT_TRUE(program.wait_out("Device connected\nDevice disconnected\nDevice connected\nDevice disconnected\n", 30s))
        << program.out().toStdString();
    EXPECT_TRUE(wait_window(QStringLiteral("Product Information"), false, 20s));

    write_file(wf.marks() + QStringLiteral("/adb.out"), "Converted string: 02.Y.QZ.ABC123456789\r\n");
    ASSERT_TRUE(program.wait_out("Device disconnected\nDevice connected\n设备未登记\n获取数据失败\n", 30s))
        << program.out().toStdString();
    ASSERT_EQ(mes.calls().size(), 5u);
    for (const MesStandin::Call& call : mes.calls())
        EXPECT_EQ(call.problem, "") << call.raw;

    // A second start from the same folder meets the warning and ends with 1.
    {
        WineRun second(wf.path(QStringLiteral("second")), start, env, wf.folder());
        ASSERT_TRUE(wait_window(QStringLiteral("Warning"), true, 60s)) << second.err().toStdString();
        const QString box = window_id(QStringLiteral("Warning"));
        run_xdotool(display(), {QStringLiteral("windowfocus"), QStringLiteral("--sync"), box});
        run_xdotool(display(), {QStringLiteral("key"), QStringLiteral("Escape")});
        ASSERT_TRUE(second.wait_exit(30s));
        EXPECT_EQ(second.exit_code(), 1);
    }
    EXPECT_TRUE(program.running());

    // A process of the prefix named adb.exe that the program did not start.
    const QString adb = wf.path(QStringLiteral("other/adb.exe"));
    QDir().mkpath(QFileInfo(adb).path());
    ASSERT_TRUE(QFile::copy(setup.fake_tool, adb));
    QProcessEnvironment adb_env = env;
    adb_env.insert(QStringLiteral("FAKE_TOOL_LOG"), windows_path(wf.marks() + QStringLiteral("/adb.started")));
    adb_env.insert(QStringLiteral("FAKE_TOOL_SLEEP"), QStringLiteral("300"));
    WineRun other_adb(wf.path(QStringLiteral("adb")), {adb}, adb_env, wf.path(QStringLiteral("other")));
    ASSERT_TRUE(wait_until([&] { return QFileInfo::exists(wf.marks() + QStringLiteral("/adb.started")); }, 30s));

    // The tray menu's one entry, chosen with the mouse.
    const QString tray = window_id(QStringLiteral("Wine System Tray"));
    click(tray, 10, 10, 3);
    ASSERT_TRUE(wait_window(QStringLiteral("Redivovod"), true, 20s));
    click(window_id(QStringLiteral("Redivovod")), 40, 12, 1);
    ASSERT_TRUE(program.wait_exit(30s)) << program.err().toStdString();
    EXPECT_EQ(program.exit_code(), 0);
    EXPECT_TRUE(other_adb.wait_exit(20s));
    EXPECT_FALSE(program.out().contains(kKey));
    EXPECT_FALSE(program.err().contains(kKey));
}

// Packaging mode with its answers on standard input, a fake packaging tool
// and a fake installer compiler at its default path inside the prefix. The
// runs get a Chinese locale, whose ANSI code page is 936 (Wine takes it from
// LC_ALL): the template's 中文 is D6D0 CEC4 there, and a lone lead byte is
// no text at all.
TEST_F(WineProgram, PackagingWritesTheScriptInTheAnsiCodePageAndCompilesIt)
{
    WineFolder wf(setup);
    const PrefixFile compiler(QStringLiteral("drive_c/Program Files (x86)/Inno Setup 6/ISCC.exe"), setup.fake_tool);
    const QString tool = wf.path(QStringLiteral("tools/package.exe"));
    QDir().mkpath(QFileInfo(tool).path());
    ASSERT_TRUE(QFile::copy(setup.fake_tool, tool));

    QProcessEnvironment env = wf.environment();
    env.insert(QStringLiteral("LC_ALL"), QStringLiteral("zh_CN.UTF-8"));
    env.remove(QStringLiteral("REDIVOVOD_INSTALLER_COMPILER"));
    env.insert(QStringLiteral("REDIVOVOD_PACKAGING_TOOL"), windows_path(tool));
    env.insert(QStringLiteral("FAKE_TOOL_LOG"), windows_path(wf.marks() + QStringLiteral("/tools.log")));
    const QString template_file = wf.folder() + QStringLiteral("/Redivovod.iss.template");
    const QString script_file = wf.folder() + QStringLiteral("/Redivovod.iss");
    const auto build = [&](const QByteArray& answers) {
        write_file(wf.path(QStringLiteral("answers")), answers);
        WineRun run(wf.path(QStringLiteral("build")),
                    {wf.folder() + QStringLiteral("/Redivovod.exe"), QStringLiteral("--build")}, env, wf.folder(),
                    wf.path(QStringLiteral("answers")));
        EXPECT_TRUE(run.wait_exit(120s));
        EXPECT_EQ(run.out(), "Build? [Y/n]: Compile setup program? [Y/n]: ");
        return std::pair(run.exit_code(), run.err());
    };

    write_file(template_file, "; \xd6\xd0\xce\xc4 %APPNAME%\nExe=%APPEXEC%.exe\r\n%DISABLEX64%Arch=x64\rend");
    const auto [code, err] = build("y\r\n Y \r\n");
    EXPECT_EQ(code, 0) << err.toStdString();
    // Line ends CR LF; "; " for a 32-bit program.
    EXPECT_EQ(read_file(script_file), QByteArray("; \xd6\xd0\xce\xc4 Redivovod\r\nExe=Redivovod.exe\r\n; Arch=x64\r\nend"));
    EXPECT_TRUE(QFileInfo::exists(wf.folder() + QStringLiteral("/Redivovod.dist/favicon.ico")));
    EXPECT_TRUE(QFileInfo(wf.folder() + QStringLiteral("/Redivovod.dist/platform-tools")).isDir());

    // The tool's arguments, then the compiler's one: the script's full path.
    const QByteArray log = read_file(wf.marks() + QStringLiteral("/tools.log"));
    const QList<QByteArray> lines = log.split('\n');
    ASSERT_EQ(lines.size(), 12) << log.toStdString();
    EXPECT_EQ(lines[0], "--standalone");
    ASSERT_TRUE(lines[8].startsWith("--output-dir=")) << lines[8].toStdString();
    const QByteArray script = lines[10];
    EXPECT_TRUE(QRegularExpression(QStringLiteral("^[A-Za-z]:\\\\.+\\\\Redivovod\\.iss$"))
                    .match(QString::fromUtf8(script)).hasMatch())
        << script.toStdString();
    EXPECT_EQ(script.left(script.lastIndexOf('\\')), lines[8].mid(13)) << "beside the program";

    // Not text in code page 936: the mode fails, and the script stays.
    write_file(template_file, "; \xd6\xd0\xd6");
    EXPECT_EQ(build("n\ny\n").first, 1);
    EXPECT_EQ(read_file(script_file), QByteArray("; \xd6\xd0\xce\xc4 Redivovod\r\nExe=Redivovod.exe\r\n; Arch=x64\r\nend"));
}

}  // namespace

int main(int argc, char** argv)
{
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
