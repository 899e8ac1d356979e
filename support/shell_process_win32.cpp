#include "shell_process.h"

#include <QDeadlineTimer>
#include <QProcess>

#include <io.h>
#include <windows.h>

#include <climits>
#include <string>

// QProcess reads both pipes while it waits, counts the limit with a deadline
// and needs no event loop. It stops reading when the shell has ended, so
// output that a process started by the command writes later is not seen.

namespace shell_process {
namespace {

// An inheritable copy of a caller's descriptor, closed once the shell has started.
class InheritedHandle {
public:
    explicit InheritedHandle(const ShellStream& stream)
    {
        if (stream.kind() != ShellStream::Kind::Descriptor)
            return;
        const intptr_t os_handle = _get_osfhandle(stream.fd());
        const HANDLE self = GetCurrentProcess();
        if (os_handle == -1 || !DuplicateHandle(self, reinterpret_cast<HANDLE>(os_handle), self, &handle_, 0, TRUE,
                                                DUPLICATE_SAME_ACCESS))
            throw ShellError("Not an open file descriptor: " + std::to_string(stream.fd()));
    }
    ~InheritedHandle()
    {
        if (handle_)
            CloseHandle(handle_);
    }
    InheritedHandle(const InheritedHandle&) = delete;
    InheritedHandle& operator=(const InheritedHandle&) = delete;
    HANDLE get() const { return handle_; }

private:
    HANDLE handle_ = nullptr;
};

void set_output_stream(QProcess& process, const ShellStream& stream, bool is_stdout)
{
    if (stream.kind() == ShellStream::Kind::Capture)
        return;
    // A descriptor takes the null device's place in the start-up record.
    if (is_stdout)
        process.setStandardOutputFile(QProcess::nullDevice());
    else
        process.setStandardErrorFile(QProcess::nullDevice());
}

// Moves what QProcess has read into the outcome; false past the capture limit.
bool take_output(QProcess& process, Outcome& outcome)
{
    outcome.out += process.readAllStandardOutput();
    outcome.err += process.readAllStandardError();
    return outcome.out.size() <= kShellCaptureLimit && outcome.err.size() <= kShellCaptureLimit;
}

int remaining_ms(const QDeadlineTimer& deadline)
{
    const qint64 left = deadline.remainingTime();
    return left > INT_MAX ? INT_MAX : static_cast<int>(left);
}

}  // namespace

Outcome run(const QString& command, const ShellStream& out, const ShellStream& err, qint64 timeout_ms,
            const QProcessEnvironment& env)
{
    const QDeadlineTimer deadline =
        timeout_ms > 0 ? QDeadlineTimer(timeout_ms) : QDeadlineTimer(QDeadlineTimer::Forever);

    QProcess process;
    process.setProgram(qEnvironmentVariable("COMSPEC", QStringLiteral("cmd.exe")));
    // cmd.exe parses its own command line; QProcess must not quote it again.
    process.setNativeArguments(QStringLiteral("/c \"") + command + QLatin1Char('"'));
    process.setStandardInputFile(QProcess::nullDevice());
    set_output_stream(process, out, true);
    set_output_stream(process, err, false);
    if (!env.isEmpty())
        process.setProcessEnvironment(env);

    const InheritedHandle out_handle(out);
    const InheritedHandle err_handle(err);
    process.setCreateProcessArgumentsModifier([&](QProcess::CreateProcessArguments* args) {
        args->flags |= CREATE_NO_WINDOW;
        if (out_handle.get() || err_handle.get()) {
            args->startupInfo->dwFlags |= STARTF_USESTDHANDLES;
            if (out_handle.get())
                args->startupInfo->hStdOutput = out_handle.get();
            if (err_handle.get())
                args->startupInfo->hStdError = err_handle.get();
        }
    });

    process.start(QIODevice::ReadOnly);
    const bool started = process.waitForStarted(remaining_ms(deadline));
    if (process.error() == QProcess::FailedToStart)
        throw ShellError("The command shell could not be started: " + process.errorString().toStdString());

    // Small steps: each wait returns after one read, so the limit and the
    // capture bound are looked at while the command writes.
    Outcome outcome;
    bool within_bound = true;
    while (started && within_bound && process.state() != QProcess::NotRunning && !deadline.hasExpired()) {
        process.waitForReadyRead(remaining_ms(deadline));
        within_bound = take_output(process, outcome);
    }
    within_bound = within_bound && take_output(process, outcome);
    if (!within_bound || process.state() != QProcess::NotRunning) {
        // Only the shell is ended; what it started lives on. Its output is dropped.
        process.kill();
        process.waitForFinished(-1);
        return timed_out();
    }
    outcome.code = process.exitCode();
    return outcome;
}

}  // namespace shell_process
