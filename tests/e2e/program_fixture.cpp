#include "program_fixture.h"

#include "support/signing.h"

#include <QCoreApplication>
#include <QDir>
#include <QFile>
#include <QFileInfo>
#include <QStandardPaths>
#include <QThread>

#include <signal.h>

#include <stdexcept>

using namespace std::chrono_literals;

namespace {

void copy_or_throw(const QString& from, const QString& to)
{
    // QFile::copy refuses to replace an existing file, so an old target has to go first.
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy " + from.toStdString());
}

// Qt's desktop-neutral theme, and no accessibility bus of the machine's.
void use_plain_desktop(QProcessEnvironment& env)
{
    for (const char* name : {"AT_SPI_BUS_ADDRESS", "XDG_CURRENT_DESKTOP", "DESKTOP_SESSION", "QT_QPA_PLATFORMTHEME"})
        env.remove(QLatin1String(name));
}

}  // namespace

ProgramFolder::ProgramFolder(const QString& name)
    : name_(name)
{
    if (!root_.isValid())
        throw std::runtime_error("no scratch folder");
    for (const QString& sub : {name_ + QStringLiteral("/platform-tools"), QStringLiteral("tmp"),
                               QStringLiteral("config/autostart"), QStringLiteral("marks")})
        QDir(root()).mkpath(sub);
    const QDir source(QStringLiteral(REDIVOVOD_PROGRAM_DIR));
    for (const QFileInfo& entry : source.entryInfoList(QDir::Files)) {
        copy_or_throw(entry.absoluteFilePath(), QDir(folder()).filePath(entry.fileName()));
        QFile::setPermissions(QDir(folder()).filePath(entry.fileName()), entry.permissions());
    }
    write_tool(QStringLiteral("adb"), "#!/bin/sh\nexit 0\n");
    write_tool(QStringLiteral("fastboot"), fastboot_marking_path());
}

// The text in more runs after the mark is in place and before "exit 0", so it must end with a line
// feed. $$ is the process number of the shell, which keeps two fastboot runs at once from sharing
// a temporary file.
QByteArray ProgramFolder::fastboot_marking_path(const QByteArray& more)
{
    // Written aside and moved into place: a reader never sees half of it.
    return "#!/bin/sh\nprintf '%s' \"$PATH\" > \"$E2E_MARKS/fastboot.path.$$\"\n"
           "mv -f \"$E2E_MARKS/fastboot.path.$$\" \"$E2E_MARKS/fastboot.path\"\n" +
           more + "exit 0\n";
}

QString ProgramFolder::root() const { return QFileInfo(root_.path()).canonicalFilePath(); }
QString ProgramFolder::folder() const { return root() + QLatin1Char('/') + name_; }
QString ProgramFolder::executable() const { return folder() + QStringLiteral("/Redivovod"); }
QString ProgramFolder::tools() const { return folder() + QStringLiteral("/platform-tools"); }
QString ProgramFolder::temp() const { return root() + QStringLiteral("/tmp"); }
QString ProgramFolder::autostart() const { return root() + QStringLiteral("/config/autostart"); }
QString ProgramFolder::marks() const { return root() + QStringLiteral("/marks"); }

// The name is the first 16 characters of calculate_md5 over the executable's full path, plus
// ".lock". It has to follow the program's own rule, or tests would look at the wrong file.
QString ProgramFolder::lock_file() const
{
    return temp() + QLatin1Char('/') + calculate_md5(folder() + QStringLiteral("/Redivovod")).left(16) +
           QStringLiteral(".lock");
}

void ProgramFolder::write_tool(const QString& name, const QByteArray& script) const
{
    QFile file(QDir(tools()).filePath(name));
    if (!file.open(QIODevice::WriteOnly | QIODevice::Truncate) || file.write(script) != script.size())
        throw std::runtime_error("cannot write tool " + name.toStdString());
    // Closing flushes the script, and Linux refuses to run a file that is still open for writing.
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
}

QProcessEnvironment ProgramFolder::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp());
    // With TEMP and TMP gone, TMPDIR is the one of these variables left, and it names the scratch
    // folder that lock_file() uses.
    env.remove(QStringLiteral("TEMP"));
    env.remove(QStringLiteral("TMP"));
    env.insert(QStringLiteral("XDG_CONFIG_HOME"), root() + QStringLiteral("/config"));
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("offscreen"));
    env.insert(QStringLiteral("E2E_MARKS"), marks());
    // Nothing of the developer's machine: no MES key unless a test sets one.
    env.remove(QStringLiteral("REDIVOVOD_MES_SIGNING_KEY"));
    return env;
}

RunningProgram::RunningProgram(const QString& executable, const QStringList& arguments,
                               const QProcessEnvironment& env, const std::function<void(QProcess&)>& prepare)
    : process_(std::make_unique<QProcess>())
{
    process_->setProcessEnvironment(env);
    if (prepare)
        prepare(*process_);
    process_->start(executable, arguments);
    if (!process_->waitForStarted(10000))
        throw std::runtime_error("program did not start: " + process_->errorString().toStdString());
}

// A test that fails midway may leave the program running; it is killed and given 5 seconds to end,
// so it does not outlive the test.
RunningProgram::~RunningProgram()
{
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void RunningProgram::signal(int signo) const { ::kill(static_cast<pid_t>(process_->processId()), signo); }

// Output is collected before a program that overran the limit is killed, so what it wrote up to
// then can still be shown in a failure. The result is false in that case.
bool RunningProgram::wait_exit(std::chrono::milliseconds limit)
{
    const bool done = process_->waitForFinished(static_cast<int>(limit.count()));
    collect();
    if (!done) {
        process_->kill();
        process_->waitForFinished(5000);
    }
    return done;
}

// Reading empties QProcess's buffers, so the pieces are appended here. Reading the process
// directly elsewhere would take text away from later searches.
void RunningProgram::collect()
{
    out_ += process_->readAllStandardOutput();
    err_ += process_->readAllStandardError();
}

QByteArray RunningProgram::read_stdout()
{
    collect();
    return out_;
}

QByteArray RunningProgram::read_stderr()
{
    collect();
    return err_;
}

bool RunningProgram::wait_stdout(const QByteArray& text, std::chrono::milliseconds limit)
{
    // waitForReadyRead does the reading from the pipe, as no event loop runs here. The search
    // covers the whole buffer, so a text split over two reads is found, and so is one that arrived
    // before the call.
    return wait_until([&] { process_->waitForReadyRead(20); collect(); return out_.contains(text); }, limit);
}

bool RunningProgram::wait_stderr(const QByteArray& text, std::chrono::milliseconds limit)
{
    return wait_until([&] { process_->waitForReadyRead(20); collect(); return err_.contains(text); }, limit);
}

QByteArray usb_serial_script(const QString& serial)
{
    QByteArray descriptor;
    descriptor.append(char(2 + 2 * serial.size())).append(char(3));
    for (const QChar c : serial)
        descriptor.append(char(c.unicode() & 0xff)).append(char(c.unicode() >> 8));
    return "dev 1b8e c004 3\nreply 0 0300 0000 04030904\nreply 0 0303 0409 " + descriptor.toHex() + "\n";
}

// The condition is tested at least once, even with a limit of zero. The clock is looked at only
// between tests, so a slow condition can run past the limit. The steady clock is not moved by
// changes to the system time.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit)
{
    const auto end = std::chrono::steady_clock::now() + limit;
    while (!done()) {
        if (std::chrono::steady_clock::now() > end)
            return false;
        QThread::msleep(20);
    }
    return true;
}

XServer::XServer()
{
    const QString xvfb = QStandardPaths::findExecutable(QStringLiteral("Xvfb"));
    if (xvfb.isEmpty())
        return;
    process_.start(xvfb, {QStringLiteral("-displayfd"), QStringLiteral("1"), QStringLiteral("-screen"),
                          QStringLiteral("0"), QStringLiteral("1280x1024x24"), QStringLiteral("-nolisten"),
                          QStringLiteral("tcp"), QStringLiteral("-noreset")});
    if (!process_.waitForStarted(5000))
        return;
    QByteArray number;
    wait_until([&] { process_.waitForReadyRead(50); number += process_.readAllStandardOutput();
                     return number.contains('\n'); }, 10s);
    if (!number.trimmed().isEmpty())
        display_ = ":" + number.trimmed();
}

XServer::~XServer()
{
    // A polite end lets Xvfb remove its lock file and socket, which a kill would leave behind.
    process_.terminate();
    process_.waitForFinished(3000);
}

// xdotool takes the name as a regular expression. The anchors demand the full title, so "Log" does
// not match "Login", and special characters in title act as pattern signs.
bool XServer::shows(const QString& title) const
{
    QByteArray ids;
    return run_xdotool(display(), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                   QLatin1Char('^') + title + QLatin1Char('$')}, &ids) == 0 &&
           !ids.trimmed().isEmpty();
}

namespace {

// A message bus of its own; its address, empty when it did not start.
QString start_bus(QProcess& daemon)
{
    const QString program = QStandardPaths::findExecutable(QStringLiteral("dbus-daemon"));
    if (program.isEmpty())
        return {};
    daemon.start(program, {QStringLiteral("--session"), QStringLiteral("--nofork"), QStringLiteral("--print-address=1")});
    QByteArray address;
    if (!daemon.waitForStarted(5000) ||
        !wait_until([&] { daemon.waitForReadyRead(50); address += daemon.readAllStandardOutput();
                          return address.contains('\n'); }, 10s))
        return {};
    return QString::fromUtf8(address.trimmed());
}

}  // namespace

Desktop::Desktop(const QString& display)
{
    const QString session = start_bus(bus_);
    const QString a11y = start_bus(a11y_bus_);
    if (session.isEmpty() || a11y.isEmpty())
        return;
    QProcess xprop;
    QProcessEnvironment xprop_env = QProcessEnvironment::systemEnvironment();
    xprop_env.insert(QStringLiteral("DISPLAY"), display);
    xprop.setProcessEnvironment(xprop_env);
    xprop.start(QStringLiteral("xprop"), {QStringLiteral("-root"), QStringLiteral("-f"), QStringLiteral("AT_SPI_BUS"),
                                          QStringLiteral("8s"), QStringLiteral("-set"), QStringLiteral("AT_SPI_BUS"), a11y});
    if (!xprop.waitForFinished(10000) || xprop.exitStatus() != QProcess::NormalExit || xprop.exitCode() != 0)
        return;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), session);
    env.insert(QStringLiteral("A11Y_BUS_ADDRESS"), a11y);
    standin_.setProcessEnvironment(env);
    standin_.setProcessChannelMode(QProcess::ForwardedErrorChannel);
    standin_.start(QStringLiteral(DESKTOP_STANDIN), {QStringLiteral("bus")});
    if (!lines_until(QStringLiteral("ready"), 10s).isEmpty())
        address_ = session;
}

Desktop::~Desktop()
{
    for (QProcess* p : {&standin_, &a11y_bus_, &bus_}) {
        p->terminate();
        p->waitForFinished(3000);
    }
}

void Desktop::apply(QProcessEnvironment& env) const
{
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), address_);
    use_plain_desktop(env);
}

QStringList Desktop::lines_until(const QString& end, std::chrono::milliseconds limit)
{
    const QByteArray marker = end.toUtf8() + '\n';
    QStringList lines;
    const bool done = wait_until([&] {
        standin_.waitForReadyRead(50);
        out_ += standin_.readAllStandardOutput();
        const int at = out_.startsWith(marker) ? 0 : out_.indexOf('\n' + marker);
        if (at < 0)
            return false;
        const int length = at == 0 ? marker.size() : at + 1 + marker.size();
        lines = QString::fromUtf8(out_.left(length)).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
        out_.remove(0, length);
        return true;
    }, limit);
    return done ? lines : QStringList();
}

QStringList Desktop::message_icons(const QString& display, const QString& window)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    env.insert(QStringLiteral("QT_QPA_PLATFORM"), QStringLiteral("xcb"));
    // Looks, and joins no desktop.
    env.insert(QStringLiteral("DBUS_SESSION_BUS_ADDRESS"), QStringLiteral("unix:path=/nonexistent"));
    use_plain_desktop(env);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral(DESKTOP_STANDIN), {QStringLiteral("message-icon"), window});
    if (!p.waitForFinished(30000))
        return {};
    return QString::fromUtf8(p.readAllStandardOutput()).split(QLatin1Char('\n'), Qt::SkipEmptyParts);
}

int run_xdotool(const QString& display, const QStringList& args, QByteArray* out)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    // -1 stands for a tool that could not be started or took over 15 seconds; out is left
    // untouched then.
    if (!p.waitForFinished(15000))
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode();
}
