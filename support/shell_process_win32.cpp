#include "shell_process.h"

#include "support/platform/win32/win32_common.h"

#include <QStringList>

#include <io.h>
#include <windows.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <optional>
#include <string>
#include <vector>

// CreateProcessW, not QProcess: QProcess stops reading when the shell ends,
// so what a process started by the command writes later is lost, and it
// hands every inheritable handle of the program to the shell. Here the shell
// inherits its three standard handles and nothing else, and overlapped reads
// of both pipes are waited on together with the shell and the deadline.

namespace shell_process {
namespace {

namespace win32 = platform::win32;
using Clock = std::chrono::steady_clock;

// One read's worth; also the pipe's buffer.
constexpr DWORD kChunk = 65536;

[[noreturn]] void fail(const std::string& what, DWORD error = GetLastError())
{
    throw ShellError(std::string("The command shell could not be started: ") + win32::last_error(what, error).what());
}

SECURITY_ATTRIBUTES inheritable() { return SECURITY_ATTRIBUTES{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE}; }

HANDLE open_null_device(DWORD access)
{
    SECURITY_ATTRIBUTES attributes = inheritable();
    const HANDLE handle =
        CreateFileW(L"\\\\.\\NUL", access, FILE_SHARE_READ | FILE_SHARE_WRITE, &attributes, OPEN_EXISTING, 0, nullptr);
    if (handle == INVALID_HANDLE_VALUE)
        fail("NUL");
    return handle;
}

// A named pipe, because an anonymous one cannot be read overlapped. The
// reading end stays in the program; the writing end is the shell's.
void make_pipe(win32::Handle& read, win32::Handle& write)
{
    static std::atomic<unsigned> serial{0};
    const std::wstring name = L"\\\\.\\pipe\\redivovod-shell-" + std::to_wstring(GetCurrentProcessId()) + L"-" +
                              std::to_wstring(serial++);
    const DWORD mode = PIPE_ACCESS_INBOUND | FILE_FLAG_OVERLAPPED | FILE_FLAG_FIRST_PIPE_INSTANCE;
    const DWORD type = PIPE_TYPE_BYTE | PIPE_READMODE_BYTE | PIPE_WAIT | PIPE_REJECT_REMOTE_CLIENTS;
    read.reset(CreateNamedPipeW(name.c_str(), mode, type, 1, 0, kChunk, 0, nullptr));
    if (!read.valid())
        fail("pipe");
    SECURITY_ATTRIBUTES attributes = inheritable();
    write.reset(CreateFileW(name.c_str(), GENERIC_WRITE, 0, &attributes, OPEN_EXISTING, 0, nullptr));
    if (!write.valid())
        fail("pipe");
}

// Where one output stream of the shell goes: the handle it inherits and, for
// a captured stream, the pipe end that the program reads.
struct OutputTarget {
    win32::Handle child;
    win32::Handle pipe;
};

void set_output(const ShellStream& stream, OutputTarget& target)
{
    switch (stream.kind()) {
    case ShellStream::Kind::Capture:
        make_pipe(target.pipe, target.child);
        break;
    case ShellStream::Kind::NullDevice:
        target.child.reset(open_null_device(GENERIC_WRITE));
        break;
    case ShellStream::Kind::Descriptor: {
        const intptr_t os_handle = _get_osfhandle(stream.fd());
        const HANDLE self = GetCurrentProcess();
        HANDLE copy = nullptr;
        // -2: a standard stream descriptor with no handle behind it.
        if (os_handle == -1 || os_handle == -2 ||
            !DuplicateHandle(self, reinterpret_cast<HANDLE>(os_handle), self, &copy, 0, TRUE, DUPLICATE_SAME_ACCESS))
            throw ShellError("Not an open file descriptor: " + std::to_string(stream.fd()));
        target.child.reset(copy);
        break;
    }
    }
}

// Start-up attributes under which the shell inherits exactly these handles.
class InheritOnly {
public:
    explicit InheritOnly(const std::array<HANDLE, 3>& handles) : handles_(handles)
    {
        SIZE_T size = 0;
        InitializeProcThreadAttributeList(nullptr, 1, 0, &size);
        storage_.resize(size);
        list_ = reinterpret_cast<LPPROC_THREAD_ATTRIBUTE_LIST>(storage_.data());
        if (!InitializeProcThreadAttributeList(list_, 1, 0, &size))
            fail("start-up attributes");
        if (!UpdateProcThreadAttribute(list_, 0, PROC_THREAD_ATTRIBUTE_HANDLE_LIST, handles_.data(),
                                       handles_.size() * sizeof(HANDLE), nullptr, nullptr)) {
            const DWORD error = GetLastError();
            DeleteProcThreadAttributeList(list_);
            fail("start-up attributes", error);
        }
    }
    ~InheritOnly() { DeleteProcThreadAttributeList(list_); }
    InheritOnly(const InheritOnly&) = delete;
    InheritOnly& operator=(const InheritOnly&) = delete;
    LPPROC_THREAD_ATTRIBUTE_LIST get() const { return list_; }

private:
    std::array<HANDLE, 3> handles_;  // the list points here
    std::vector<char> storage_;
    LPPROC_THREAD_ATTRIBUTE_LIST list_ = nullptr;
};

// The program, quoted when its path holds a blank, two blanks, /c and the
// command in double quotes: cmd.exe takes what lies between them as it is.
std::wstring command_line(QString program, const QString& command)
{
    if (!program.startsWith(QLatin1Char('"')) && !program.endsWith(QLatin1Char('"')) &&
        program.contains(QLatin1Char(' ')))
        program = QLatin1Char('"') + program + QLatin1Char('"');
    program.replace(QLatin1Char('/'), QLatin1Char('\\'));
    return (program + QStringLiteral("  /c \"") + command + QLatin1Char('"')).toStdWString();
}

// The command's environment in the sorted form the system expects. PATH and
// SystemRoot come from the program's own when env lacks them: DLLs are
// found through the one, and system DLLs need the other.
std::wstring environment_block(QProcessEnvironment env)
{
    for (const char* name : {"PATH", "SystemRoot"}) {
        const QString value = qEnvironmentVariable(name);
        if (!env.contains(QLatin1String(name)) && !value.isEmpty())
            env.insert(QLatin1String(name), value);
    }
    QStringList names = env.keys();
    std::sort(names.begin(), names.end(),
              [](const QString& a, const QString& b) { return a.toUpper() < b.toUpper(); });
    std::wstring block;
    for (const QString& name : names) {
        block += (name + QLatin1Char('=') + env.value(name)).toStdWString();
        block += L'\0';
    }
    block += L'\0';
    return block;
}

// Overlapped reads of one captured stream, one chunk at a time, never
// keeping more than the capture limit.
class StreamReader {
public:
    StreamReader(HANDLE pipe, QByteArray& into) : pipe_(pipe), into_(into), buffer_(kChunk)
    {
        event_.reset(CreateEventW(nullptr, TRUE, FALSE, nullptr));
        if (!event_.valid())
            fail("event");
        overlapped_.hEvent = event_.get();
        read_next();
    }
    // A read in progress must be over before its buffer goes.
    ~StreamReader()
    {
        if (pending_) {
            CancelIoEx(pipe_, &overlapped_);
            DWORD n = 0;
            GetOverlappedResult(pipe_, &overlapped_, &n, TRUE);
        }
    }
    StreamReader(const StreamReader&) = delete;
    StreamReader& operator=(const StreamReader&) = delete;

    bool open() const { return pending_; }
    HANDLE event() const { return event_.get(); }

    // Takes what the read in progress brought, if it is done, and asks for
    // more. False past the capture limit.
    bool take()
    {
        DWORD n = 0;
        if (!GetOverlappedResult(pipe_, &overlapped_, &n, FALSE)) {
            // Otherwise a broken pipe: every writer has closed it.
            pending_ = GetLastError() == ERROR_IO_INCOMPLETE;
            return true;
        }
        pending_ = false;
        if (into_.size() + static_cast<qint64>(n) > kShellCaptureLimit)
            return false;
        into_.append(buffer_.data(), static_cast<int>(n));
        read_next();
        return true;
    }

private:
    // Done or not, the outcome arrives through the overlapped record and the event.
    void read_next()
    {
        const qint64 room = kShellCaptureLimit - into_.size() + 1;  // one byte more shows the overflow
        const DWORD wanted = static_cast<DWORD>(std::min<qint64>(kChunk, room));
        pending_ = ReadFile(pipe_, buffer_.data(), wanted, nullptr, &overlapped_) || GetLastError() == ERROR_IO_PENDING;
    }

    HANDLE pipe_;
    QByteArray& into_;
    std::vector<char> buffer_;
    win32::Handle event_;
    OVERLAPPED overlapped_{};
    bool pending_ = false;
};

}  // namespace

Outcome run(const QString& command, const ShellStream& out, const ShellStream& err, qint64 timeout_ms,
            const QProcessEnvironment& env)
{
    const Clock::time_point deadline = Clock::now() + std::chrono::milliseconds(timeout_ms);
    const bool limited = timeout_ms > 0;

    const QString program = qEnvironmentVariable("COMSPEC", QStringLiteral("cmd.exe"));
    if (program.isEmpty())
        throw ShellError("The command shell could not be started: COMSPEC is empty");
    std::wstring line = command_line(program, command);
    std::wstring environment = env.isEmpty() ? std::wstring() : environment_block(env);

    OutputTarget out_target, err_target;
    set_output(out, out_target);
    set_output(err, err_target);
    win32::Handle input(open_null_device(GENERIC_READ));
    // Set up before the shell starts, so that a failure leaves nothing running.
    Outcome outcome;
    std::optional<StreamReader> readers[2];
    if (out_target.pipe.valid())
        readers[0].emplace(out_target.pipe.get(), outcome.out);
    if (err_target.pipe.valid())
        readers[1].emplace(err_target.pipe.get(), outcome.err);

    // The three standard handles only: nothing else the program holds
    // inheritable reaches the command or what it leaves running.
    const InheritOnly inherited({input.get(), out_target.child.get(), err_target.child.get()});
    STARTUPINFOEXW startup{};
    startup.StartupInfo.cb = sizeof startup;
    startup.StartupInfo.dwFlags = STARTF_USESTDHANDLES;
    startup.StartupInfo.hStdInput = input.get();
    startup.StartupInfo.hStdOutput = out_target.child.get();
    startup.StartupInfo.hStdError = err_target.child.get();
    startup.lpAttributeList = inherited.get();
    PROCESS_INFORMATION info{};
    if (!CreateProcessW(nullptr, line.data(), nullptr, nullptr, TRUE,
                        CREATE_NO_WINDOW | CREATE_UNICODE_ENVIRONMENT | EXTENDED_STARTUPINFO_PRESENT,
                        environment.empty() ? nullptr : environment.data(), nullptr, &startup.StartupInfo, &info))
        fail(program.toStdString());
    const win32::Handle process(info.hProcess);
    CloseHandle(info.hThread);
    // Each stream ends when the shell and whatever it started have closed their copies.
    input.reset();
    out_target.child.reset();
    err_target.child.reset();

    // Only the shell is ended; what it started lives on, and its reads are
    // cancelled as the readers go.
    const auto end_shell = [&] {
        TerminateProcess(process.get(), win32::kTerminateExitCode);
        WaitForSingleObject(process.get(), INFINITE);
        return timed_out();
    };
    // Wait for the shell's end and for the end of both captured streams: a
    // process that the command started may still be writing.
    bool shell_ended = false;
    for (;;) {
        std::array<HANDLE, 3> waits{};
        DWORD count = 0;
        for (std::optional<StreamReader>& reader : readers) {
            if (!reader || !reader->open())
                continue;
            if (!reader->take())
                return end_shell();
            if (reader->open())
                waits[count++] = reader->event();
        }
        if (!shell_ended)
            shell_ended = WaitForSingleObject(process.get(), 0) == WAIT_OBJECT_0;
        if (!shell_ended)
            waits[count++] = process.get();
        if (count == 0)
            break;
        DWORD wait_ms = INFINITE;
        if (limited) {
            const auto left = std::chrono::ceil<std::chrono::milliseconds>(deadline - Clock::now()).count();
            if (left <= 0)
                return end_shell();
            wait_ms = static_cast<DWORD>(std::min<long long>(left, INFINITE - 1));
        }
        if (WaitForMultipleObjects(count, waits.data(), FALSE, wait_ms) == WAIT_FAILED) {
            const DWORD error = GetLastError();
            end_shell();
            fail("wait", error);
        }
    }
    DWORD code = 0;
    GetExitCodeProcess(process.get(), &code);
    outcome.code = static_cast<int>(code);
    return outcome;
}

}  // namespace shell_process
