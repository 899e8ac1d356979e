/*
 * Turns a raw shell run into a ShellResult. exec converts the timeout to milliseconds, lets
 * shell_process::run do the work, and decodes the collected bytes into the three standard entries,
 * which the typed getters later find by key.
 */
#include "shell_execution.h"

#include "shell_process.h"
#include "utf8.h"

#include <QByteArray>

#include <algorithm>
#include <cmath>

ShellResult::ShellResult(std::vector<Entry> entries)
    : entries_(std::move(entries))
{
}

// These keys must match the ones code(), stdout_text() and stderr_text() look up.
ShellResult::ShellResult(int code, const QString& stdout_text, const QString& stderr_text)
    : ShellResult(std::vector<Entry>{{QStringLiteral("code"), code},
                                     {QStringLiteral("stdout"), stdout_text},
                                     {QStringLiteral("stderr"), stderr_text}})
{
}

// The first match wins if a key occurs twice.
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
    // The type must match exactly: a code stored as the text "0" gives none instead of being
    // converted.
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
    // A failed decode gives empty text, not a missing entry, so stdout_text() still holds a value.
    return decode_utf8_strict(std::string_view(bytes.constData(), static_cast<std::size_t>(bytes.size())))
        .value_or(QString());
}

}  // namespace

std::optional<QString> ShellResult::stdout_text() const { return text_value(*this, QStringLiteral("stdout")); }
std::optional<QString> ShellResult::stderr_text() const { return text_value(*this, QStringLiteral("stderr")); }

// Rounding up keeps a tiny limit from turning into 0, which would mean no limit: 0.0004 s becomes
// 1 ms, and 1.5 s becomes 1500 ms.
ShellResult ShellExecution::exec(const QString& command, ShellStream stdout_stream, ShellStream stderr_stream,
                                 double timeout, const QProcessEnvironment& env)
{
    // About 30 years at most: beyond that it is no limit, and the clock must not overflow.
    const qint64 timeout_ms = timeout > 0.0 ? static_cast<qint64>(std::ceil(std::min(timeout, 1e9) * 1000.0)) : 0;
    const shell_process::Outcome outcome = shell_process::run(command, stdout_stream, stderr_stream, timeout_ms, env);
    // Tested first, so any output in a timed-out outcome is ignored in favour of the fixed
    // message.
    if (outcome.timed_out)
        return ShellResult(1, QString(), QStringLiteral("Execution timeout."));
    // Each stream is decoded on its own; bad bytes in one leave the other intact.
    return ShellResult(outcome.code, decode_strict_utf8(outcome.out), decode_strict_utf8(outcome.err));
}
