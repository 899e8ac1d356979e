#pragma once

#include <QProcessEnvironment>
#include <QString>
#include <QVariant>

#include <optional>
#include <stdexcept>
#include <utility>
#include <vector>

// The outcome of one shell command: an insertion-ordered mapping that
// ShellExecution::exec fills with "code", "stdout" and "stderr". Reads of a
// key it does not hold give no value; nothing can change it after construction.
class ShellResult {
public:
    using Entry = std::pair<QString, QVariant>;

    explicit ShellResult(std::vector<Entry> entries);
    ShellResult(int code, const QString& stdout_text, const QString& stderr_text);

    // The value stored under key; none for a key the mapping lacks.
    std::optional<QVariant> value(const QString& key) const;
    const std::vector<Entry>& entries() const { return entries_; }

    // Typed reads of "code", "stdout" and "stderr"; none when the key is
    // missing or holds a value of another type.
    std::optional<int> code() const;
    std::optional<QString> stdout_text() const;
    std::optional<QString> stderr_text() const;

private:
    std::vector<Entry> entries_;
};

// Where one of the command's output streams goes.
class ShellStream {
public:
    enum class Kind { Capture, NullDevice, Descriptor };

    // Read through a pipe into the result.
    static ShellStream capture() { return ShellStream(Kind::Capture, -1); }
    // Discarded.
    static ShellStream null_device() { return ShellStream(Kind::NullDevice, -1); }
    // An open file descriptor (a C run-time descriptor on Windows), handed to
    // the command as it is.
    static ShellStream descriptor(int fd) { return ShellStream(Kind::Descriptor, fd); }

    Kind kind() const { return kind_; }
    int fd() const { return fd_; }

private:
    ShellStream(Kind kind, int fd) : kind_(kind), fd_(fd) {}
    Kind kind_;
    int fd_;
};

// The command shell could not be started, or a stream could not be set up.
class ShellError : public std::runtime_error {
public:
    using std::runtime_error::runtime_error;
};

// What one call keeps of each captured stream: far above any real tool's
// output, so a command that never stops writing cannot exhaust memory.
inline constexpr qint64 kShellCaptureLimit = 16 * 1024 * 1024;

class ShellExecution {
public:
    ShellExecution() = delete;

    // Runs command through the system shell, without input. A timeout of 0
    // (or less) waits without a limit; on expiry the shell is ended (on Linux
    // with every process still in its process group) and the result is code 1
    // with stderr "Execution timeout.". A captured stream longer than
    // kShellCaptureLimit ends the shell with the same result, whatever the
    // limit. An empty env means the program's environment at the moment of
    // the call. Captured output that is not valid UTF-8 becomes empty text.
    // Throws ShellError when the shell cannot be started.
    static ShellResult exec(const QString& command = QString(), ShellStream stdout_stream = ShellStream::capture(),
                            ShellStream stderr_stream = ShellStream::capture(), double timeout = 0.0,
                            const QProcessEnvironment& env = QProcessEnvironment());
};
