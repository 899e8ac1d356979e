/*
 * Joins text and newline into one UTF-8 buffer, so a line reaches stdout or stderr in a single
 * write before the flush.
 */
#include "console.h"

#include <QByteArray>

#include <cstdio>

namespace {

void write_line(std::FILE* stream, const QString& text)
{
    const QByteArray line = text.toUtf8() + '\n';
    std::fwrite(line.constData(), 1, static_cast<size_t>(line.size()), stream);
    std::fflush(stream);
}

}  // namespace

void write_stdout_line(const QString& text) { write_line(stdout, text); }
void write_stderr_line(const QString& text) { write_line(stderr, text); }
