#pragma once

#include <QString>

// Diagnostic lines: UTF-8, one line each, flushed at once so a redirected
// stream shows them as they happen.
void write_stdout_line(const QString& text);
void write_stderr_line(const QString& text);
