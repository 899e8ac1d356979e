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
    QFile::remove(to);
    if (!QFile::copy(from, to))
        throw std::runtime_error("cannot copy " + from.toStdString());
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
    file.close();
    file.setPermissions(QFileDevice::ReadOwner | QFileDevice::WriteOwner | QFileDevice::ExeOwner |
                        QFileDevice::ReadGroup | QFileDevice::ExeGroup | QFileDevice::ReadOther |
                        QFileDevice::ExeOther);
}

QProcessEnvironment ProgramFolder::environment() const
{
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("TMPDIR"), temp());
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

RunningProgram::~RunningProgram()
{
    if (process_->state() != QProcess::NotRunning) {
        process_->kill();
        process_->waitForFinished(5000);
    }
}

void RunningProgram::signal(int signo) const { ::kill(static_cast<pid_t>(process_->processId()), signo); }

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
    return wait_until([&] { process_->waitForReadyRead(20); collect(); return out_.contains(text); }, limit);
}

bool RunningProgram::wait_stderr(const QByteArray& text, std::chrono::milliseconds limit)
{
    return wait_until([&] { process_->waitForReadyRead(20); collect(); return err_.contains(text); }, limit);
}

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
                          QStringLiteral("tcp")});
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
    process_.terminate();
    process_.waitForFinished(3000);
}

bool XServer::shows(const QString& title) const
{
    QByteArray ids;
    return run_xdotool(display(), {QStringLiteral("search"), QStringLiteral("--onlyvisible"), QStringLiteral("--name"),
                                   QLatin1Char('^') + title + QLatin1Char('$')}, &ids) == 0 &&
           !ids.trimmed().isEmpty();
}

int run_xdotool(const QString& display, const QStringList& args, QByteArray* out)
{
    QProcess p;
    QProcessEnvironment env = QProcessEnvironment::systemEnvironment();
    env.insert(QStringLiteral("DISPLAY"), display);
    p.setProcessEnvironment(env);
    p.start(QStringLiteral("xdotool"), args);
    if (!p.waitForFinished(15000))
        return -1;
    if (out)
        *out = p.readAllStandardOutput();
    return p.exitCode();
}
