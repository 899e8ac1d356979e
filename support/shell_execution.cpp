#include "shell_execution.h"

#include <QByteArray>
#include <QDeadlineTimer>
#include <QProcess>
#include <QTextCodec>

#include <climits>
#include <cmath>
#include <string>

#ifdef _WIN32
#include <io.h>
#include <windows.h>
#else
#include <fcntl.h>
#include <unistd.h>
#endif

// QProcess reads both pipes in one loop while it waits, counts the limit with
// a deadline and returns as soon as the shell has ended, even when a process
// that the command started still holds the pipes open; it needs no event
// loop, so the polling thread can use it as it is.

ShellResult::ShellResult(std::vector<Entry> entries)
    : entries_(std::move(entries))
{
}

ShellResult::ShellResult(int code, const QString& stdout_text, const QString& stderr_text)
    : ShellResult(std::vector<Entry>{{QStringLiteral("code"), code},
                                     {QStringLiteral("stdout"), stdout_text},
                                     {QStringLiteral("stderr"), stderr_text}})
{
}

std::optional<QVariant> ShellResult::value(const QString& key) const
{
    for (const Entry& entry : entries_) {
        if (entry.first == key)
            return entry.second;
    }
    return std::nullopt;
}

std::optional<int> ShellResult::code() const
{
    const std::optional<QVariant> v = value(QStringLiteral("code"));
    if (!v || v->userType() != QMetaType::Int)
        return std::nullopt;
    return v->toInt();
}

namespace {

std::optional<QString> text_value(const ShellResult& result, const QString& key)
{
    const std::optional<QVariant> v = result.value(key);
    if (!v || v->userType() != QMetaType::QString)
        return std::nullopt;
    return v->toString();
}

// Strict: one invalid or incomplete sequence drops the whole stream. A
// leading byte-order mark is kept as a character, like any other.
QString decode_strict_utf8(const QByteArray& bytes)
{
    if (bytes.isEmpty())
        return QString();
    QTextCodec::ConverterState state(QTextCodec::IgnoreHeader);
    const QString text = QTextCodec::codecForMib(106)->toUnicode(bytes.constData(), bytes.size(), &state);
    if (state.invalidChars != 0 || state.remainingChars != 0)
        return QString();
    return text;
}

#ifndef _WIN32
// Hands descriptors given by the caller to the child as its stdout/stderr;
// runs in the child after QProcess has set up its own channels.
class ShellProcess : public QProcess {
public:
    int stdout_fd = -1;
    int stderr_fd = -1;

protected:
    void setupChildProcess() override
    {
        if ((stdout_fd >= 0 && ::dup2(stdout_fd, STDOUT_FILENO) < 0) ||
            (stderr_fd >= 0 && ::dup2(stderr_fd, STDERR_FILENO) < 0))
            ::_exit(127);
    }
};
#else
using ShellProcess = QProcess;
#endif

void set_output_stream(ShellProcess& process, const ShellStream& stream, bool is_stdout)
{
    if (stream.kind() == ShellStream::Kind::Capture)
        return;
    if (stream.kind() == ShellStream::Kind::Descriptor) {
#ifdef _WIN32
        if (_get_osfhandle(stream.fd()) == -1)
#else
        if (::fcntl(stream.fd(), F_GETFD) == -1)
#endif
            throw ShellError("Not an open file descriptor: " + std::to_string(stream.fd()));
#ifndef _WIN32
        (is_stdout ? process.stdout_fd : process.stderr_fd) = stream.fd();
#endif
    }
    // A descriptor replaces the null device in the child.
    if (is_stdout)
        process.setStandardOutputFile(QProcess::nullDevice());
    else
        process.setStandardErrorFile(QProcess::nullDevice());
}

#ifdef _WIN32
// Inheritable copies of the caller's descriptors, closed once the shell has started.
struct InheritedHandles {
    HANDLE out = nullptr;
    HANDLE err = nullptr;
    ~InheritedHandles()
    {
        if (out)
            CloseHandle(out);
        if (err)
            CloseHandle(err);
    }
};

HANDLE inheritable_copy(const ShellStream& stream)
{
    if (stream.kind() != ShellStream::Kind::Descriptor)
        return nullptr;
    HANDLE copy = nullptr;
    const HANDLE self = GetCurrentProcess();
    if (!DuplicateHandle(self, reinterpret_cast<HANDLE>(_get_osfhandle(stream.fd())), self, &copy, 0, TRUE,
                         DUPLICATE_SAME_ACCESS))
        throw ShellError("The descriptor could not be handed to the shell: " + std::to_string(stream.fd()));
    return copy;
}
#endif

void set_shell_command(ShellProcess& process, const QString& command)
{
#ifdef _WIN32
    process.setProgram(qEnvironmentVariable("COMSPEC", QStringLiteral("cmd.exe")));
    // cmd.exe parses its own command line; QProcess must not quote it again.
    process.setNativeArguments(QStringLiteral("/c \"") + command + QLatin1Char('"'));
#else
    process.setProgram(QStringLiteral("/bin/sh"));
    process.setArguments({QStringLiteral("-c"), command});
#endif
}

// What is left of the limit in QProcess's terms: -1 waits without a limit.
int remaining_ms(const QDeadlineTimer& deadline)
{
    const qint64 left = deadline.remainingTime();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

int exit_status(const QProcess& process)
{
#ifndef _WIN32
    // A shell ended by a signal has no exit status; report the signal negated.
    if (process.exitStatus() == QProcess::CrashExit)
        return -process.exitCode();
#endif
    return process.exitCode();
}

}  // namespace

std::optional<QString> ShellResult::stdout_text() const { return text_value(*this, QStringLiteral("stdout")); }
std::optional<QString> ShellResult::stderr_text() const { return text_value(*this, QStringLiteral("stderr")); }

ShellResult ShellExecution::exec(const QString& command, ShellStream stdout_stream, ShellStream stderr_stream,
                                 double timeout, const QProcessEnvironment& env)
{
    // The limit counts from here, the start of the command.
    const QDeadlineTimer deadline = timeout > 0.0
                                        ? QDeadlineTimer(static_cast<qint64>(std::ceil(timeout * 1000.0)))
                                        : QDeadlineTimer(QDeadlineTimer::Forever);

    ShellProcess process;
    set_shell_command(process, command);
    process.setStandardInputFile(QProcess::nullDevice());
    set_output_stream(process, stdout_stream, true);
    set_output_stream(process, stderr_stream, false);
    if (!env.isEmpty())
        process.setProcessEnvironment(env);

#ifdef _WIN32
    InheritedHandles handles;
    handles.out = inheritable_copy(stdout_stream);
    handles.err = inheritable_copy(stderr_stream);
    process.setCreateProcessArgumentsModifier([&handles](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
        if (handles.out || handles.err) {
            args->startupInfo->dwFlags |= STARTF_USESTDHANDLES;
            if (handles.out)
                args->startupInfo->hStdOutput = handles.out;
            if (handles.err)
                args->startupInfo->hStdError = handles.err;
        }
    });
#endif

    process.start(QIODevice::ReadOnly);
    bool finished = false;
    if (process.waitForStarted(remaining_ms(deadline)))
        finished = process.waitForFinished(remaining_ms(deadline));
    if (process.error() == QProcess::FailedToStart)
        throw ShellError("The command shell could not be started: " + process.errorString().toStdString());

    if (!finished && process.state() != QProcess::NotRunning) {
        // Only the shell is ended; what it started lives on. Its output is dropped.
        process.kill();
        process.waitForFinished(-1);
        return ShellResult(1, QString(), QStringLiteral("Execution timeout."));
    }

    const QString stdout_text = decode_strict_utf8(process.readAllStandardOutput());
    const QString stderr_text = decode_strict_utf8(process.readAllStandardError());
    return ShellResult(exit_status(process), stdout_text, stderr_text);
}
