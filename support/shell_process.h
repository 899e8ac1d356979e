#pragma once

#include "shell_execution.h"

#include <QByteArray>

// The OS back end of ShellExecution::exec (shell_process_posix.cpp,
// shell_process_win32.cpp): runs the shell and collects raw output bytes.
namespace shell_process {

struct Outcome {
    bool timed_out = false;
    int code = 0;
    QByteArray out;
    QByteArray err;
};

// The result of a command ended at its limit or its capture bound: its output is dropped.
inline Outcome timed_out() { return Outcome{true, 1, {}, {}}; }

// timeout_ms <= 0 waits without a limit; the limit counts from the call.
Outcome run(const QString& command, const ShellStream& out, const ShellStream& err, qint64 timeout_ms,
            const QProcessEnvironment& env);

}  // namespace shell_process
