#pragma once

#include <QByteArray>
#include <QProcess>
#include <QProcessEnvironment>
#include <QString>
#include <QStringList>
#include <QTemporaryDir>

#include <chrono>
#include <functional>
#include <memory>

// A throw-away program folder holding a copy of the built program and its
// resources, with fake platform tools, and a private temporary folder and
// autostart folder, so instances started from it touch nothing of the user's.
class ProgramFolder {
public:
    // `name`: the program folder's path under the scratch root.
    explicit ProgramFolder(const QString& name = QStringLiteral("program"));

    bool valid() const { return root_.isValid(); }
    QString root() const;            // canonical path of the scratch root
    QString folder() const;          // the program folder (canonical)
    QString executable() const;      // folder()/Redivovod
    QString tools() const;           // folder()/platform-tools
    QString temp() const;            // TMPDIR of the instances
    QString autostart() const;       // $XDG_CONFIG_HOME/autostart
    QString marks() const;           // where fake tools leave their traces
    QString lock_file() const;       // the single-instance lock file

    // A fake fastboot that leaves the PATH it saw in marks()/fastboot.path,
    // then runs `more`.
    static QByteArray fastboot_marking_path(const QByteArray& more = {});

    // Writes an executable shell script into platform-tools.
    void write_tool(const QString& name, const QByteArray& script) const;

    QProcessEnvironment environment() const;

private:
    QTemporaryDir root_;
    QString name_;
};

// A started instance of the program with captured standard streams.
class RunningProgram {
public:
    // `prepare` may redirect the streams before the start.
    RunningProgram(const QString& executable, const QStringList& arguments, const QProcessEnvironment& env,
                   const std::function<void(QProcess&)>& prepare = {});
    ~RunningProgram();

    QProcess& process() { return *process_; }
    qint64 pid() const { return process_->processId(); }
    void signal(int signo) const;
    // Waits for the exit; false on time-out (the process is then killed).
    bool wait_exit(std::chrono::milliseconds limit);
    int exit_code() const { return process_->exitCode(); }
    bool exited_normally() const { return process_->exitStatus() == QProcess::NormalExit; }

    QByteArray read_stdout();
    QByteArray read_stderr();
    // Waits until the collected stream holds `text`.
    bool wait_stdout(const QByteArray& text, std::chrono::milliseconds limit);
    bool wait_stderr(const QByteArray& text, std::chrono::milliseconds limit);
    const QByteArray& stdout_so_far() const { return out_; }
    const QByteArray& stderr_so_far() const { return err_; }

private:
    void collect();
    std::unique_ptr<QProcess> process_;
    QByteArray out_;
    QByteArray err_;
};

// An X server of its own (Xvfb), so a test can watch and press keys in the
// program's windows. What is set on it stays while no client is connected.
// Not valid when Xvfb is missing.
class XServer {
public:
    XServer();
    ~XServer();
    bool valid() const { return display_.size() > 1; }
    QString display() const { return QString::fromLatin1(display_); }
    // Whether a window of exactly that title is mapped.
    bool shows(const QString& title) const;

private:
    QProcess process_;
    QByteArray display_;
};

// A session bus and an accessibility bus of its own with
// tests/e2e/desktop_standin on them: what a notification area and a screen
// reader read of a program started with apply() on the X display, which
// names the accessibility bus as a desktop does. Not valid when dbus-daemon
// or xprop is missing.
class Desktop {
public:
    explicit Desktop(const QString& display);
    ~Desktop();
    bool valid() const { return !address_.isEmpty(); }
    void apply(QProcessEnvironment& env) const;
    // The stand-in's lines up to and including `end`; empty on time-out.
    QStringList lines_until(const QString& end, std::chrono::milliseconds limit);
    // The standard message-box icons that a window shows, as the stand-in names them.
    static QStringList message_icons(const QString& display, const QString& window);

private:
    QProcess bus_;
    QProcess a11y_bus_;
    QProcess standin_;
    QString address_;
    QByteArray out_;
};

// Runs xdotool on the display; its exit code, -1 when it hangs.
int run_xdotool(const QString& display, const QStringList& args, QByteArray* out = nullptr);

// A script for the fake USB libraries (tests/usb/fake_usb_script.h): one
// device 1B8E:C004 whose serial-number string is `serial`.
QByteArray usb_serial_script(const QString& serial);

// Polls `done` until it holds or the limit passes.
bool wait_until(const std::function<bool()>& done, std::chrono::milliseconds limit);
