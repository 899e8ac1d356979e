/*
 * Runs a child process and exchanges data with it over pipes, so that a test can read its output
 * by line, end its input and get its exit code. The constructor creates the pipes, keeps the
 * parent's ends from being inherited and closes the child's ends once it has started, which lets
 * the end of output be noticed. read_line() serves lines from buffer_ and calls fill() when it
 * holds no full line. Waiting for output or for the exit is bounded by kBoundMs. The free
 * functions locate the helper and convert between UTF-8 and UTF-16.
 */
#include "child_process_win32.h"

#include <gtest/gtest.h>

#include <iterator>
#include <stdexcept>

namespace test_support {

namespace {

constexpr DWORD kBoundMs = 30000;

// One argument in the form CommandLineToArgvW and the C runtime split back.
std::wstring quoted(const std::wstring& arg)
{
    // An empty argument needs the quotes, or it would vanish from the command line.
    if (!arg.empty() && arg.find_first_of(L" \t\"") == std::wstring::npos) return arg;
    std::wstring out = L"\"";
    size_t backslashes = 0;
    for (wchar_t c : arg) {
        if (c == L'\\') {
            ++backslashes;
            continue;
        }
        // Backslashes are special only in front of a quote. There, n of them become 2n + 1, so one
        // backslash and a quote are written as three backslashes and a quote; before other
        // characters they stay as they are.
        out.append(c == L'"' ? backslashes * 2 + 1 : backslashes, L'\\');
        backslashes = 0;
        out += c;
    }
    // A run at the end meets the closing quote and is doubled, so that the quote still ends the
    // argument.
    out.append(backslashes * 2, L'\\');
    return out + L"\"";
}

// Reads the thread's last error, so no other API call may come between the failing call and this
// one.
void check(bool ok, const char* what)
{
    if (!ok) throw std::runtime_error(std::string(what) + " failed, error " + std::to_string(GetLastError()));
}

}  // namespace

Child::Child(const std::wstring& program, const std::vector<std::wstring>& args, const ChildOptions& options)
{
    SECURITY_ATTRIBUTES inherit{sizeof(SECURITY_ATTRIBUTES), nullptr, TRUE};
    HANDLE out_write = nullptr, in_read = nullptr, null_input = nullptr;
    check(CreatePipe(&output_, &out_write, &inherit, 0), "CreatePipe");
    SetHandleInformation(output_, HANDLE_FLAG_INHERIT, 0);
    if (options.input_pipe) {
        check(CreatePipe(&in_read, &input_, &inherit, 0), "CreatePipe");
        // If the child inherited this write end, close_input() would not end its standard input,
        // since a writer would remain open.
        SetHandleInformation(input_, HANDLE_FLAG_INHERIT, 0);
    } else {
        null_input = CreateFileW(L"NUL", GENERIC_READ, FILE_SHARE_READ | FILE_SHARE_WRITE, &inherit, OPEN_EXISTING, 0,
                                 nullptr);
        in_read = null_input;
    }

    STARTUPINFOW startup{};
    startup.cb = sizeof startup;
    startup.dwFlags = STARTF_USESTDHANDLES;
    if (!options.without_std_handles) {
        startup.hStdInput = in_read;
        startup.hStdOutput = out_write;
        startup.hStdError = GetStdHandle(STD_ERROR_HANDLE);
    }

    std::wstring command_line = quoted(program);
    for (const std::wstring& arg : args) command_line += L" " + quoted(arg);
    std::wstring environment;
    if (options.environment) {
        // Each entry ends in a null and one more null ends the block: A=1 and B=2 become
        // A=1\0B=2\0\0.
        for (const std::wstring& entry : *options.environment) environment += entry + L'\0';
        environment += L'\0';
    }
    PROCESS_INFORMATION info{};
    // CreateProcessW may write into the command line, hence the mutable data(). Handle inheritance
    // is on so that the pipe ends reach the child.
    BOOL started = CreateProcessW(program.c_str(), command_line.data(), nullptr, nullptr, TRUE,
                                  options.creation_flags | CREATE_UNICODE_ENVIRONMENT,
                                  options.environment ? environment.data() : nullptr, nullptr, &startup, &info);
    // Saved because closing the handles may change it before check() reports it.
    DWORD error = GetLastError();
    // While the parent kept this write end open, the pipe would never count as abandoned and
    // fill() could not see the end of output.
    CloseHandle(out_write);
    if (in_read != nullptr) CloseHandle(in_read);
    SetLastError(error);
    check(started, "CreateProcessW");
    CloseHandle(info.hThread);
    process_ = info.hProcess;
    pid_ = info.dwProcessId;
    if (options.without_std_handles) {
        // Nothing will write to the pipe: the child has no handle of it.
        CloseHandle(output_);
        output_ = nullptr;
    }
}

Child::~Child()
{
    if (WaitForSingleObject(process_, 0) == WAIT_TIMEOUT) {
        TerminateProcess(process_, 1);
        // Termination completes asynchronously, so this waits for the process to be really gone.
        WaitForSingleObject(process_, kBoundMs);
    }
    close_input();
    if (output_ != nullptr) CloseHandle(output_);
    CloseHandle(process_);
}

bool Child::fill()
{
    if (output_ == nullptr) return false;
    const DWORD deadline = GetTickCount() + kBoundMs;
    for (;;) {
        DWORD available = 0;
        // ReadFile on an empty pipe would block without limit, so the pipe is polled and read only
        // when bytes are waiting.
        if (!PeekNamedPipe(output_, nullptr, 0, nullptr, &available, nullptr)) return false;  // writer gone
        if (available > 0) {
            char chunk[4096];
            DWORD got = 0;
            if (!ReadFile(output_, chunk, sizeof chunk, &got, nullptr) || got == 0) return false;
            buffer_.append(chunk, got);
            return true;
        }
        // The signed difference survives the wrap of the tick count: at 0xFFFFFFF0 with a deadline
        // of 0x10 it is -32, so time is not up.
        if (static_cast<LONG>(GetTickCount() - deadline) > 0) {
            ADD_FAILURE() << "no output from the child for " << kBoundMs << " ms";
            return false;
        }
        Sleep(5);
    }
}

std::string Child::read_line()
{
    for (;;) {
        size_t end = buffer_.find('\n');
        if (end != std::string::npos) {
            std::string line = buffer_.substr(0, end);
            buffer_.erase(0, end + 1);
            if (!line.empty() && line.back() == '\r') line.pop_back();
            return line;
        }
        // At the end of output an unfinished last line is returned as it is; the swap empties the
        // buffer, so the next call returns an empty string.
        if (!fill()) {
            std::string rest;
            rest.swap(buffer_);
            return rest;
        }
    }
}

void Child::close_input()
{
    if (input_ != nullptr) CloseHandle(input_);
    input_ = nullptr;
}

std::optional<DWORD> Child::wait()
{
    if (WaitForSingleObject(process_, kBoundMs) != WAIT_OBJECT_0) return std::nullopt;
    DWORD code = 0;
    GetExitCodeProcess(process_, &code);
    return code;
}

std::wstring test_folder()
{
    wchar_t path[MAX_PATH * 4];
    DWORD n = GetModuleFileNameW(nullptr, path, static_cast<DWORD>(std::size(path)));
    std::wstring full(path, n);
    return full.substr(0, full.rfind(L'\\'));
}

std::wstring helper_program() { return test_folder() + L"\\platform_helper_win32.exe"; }

std::wstring wide(const std::string& utf8)
{
    // The first call only measures. With the size passed explicitly no terminator is counted, and
    // empty input gives an empty string.
    int n = MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), nullptr, 0);
    std::wstring out(static_cast<size_t>(n), L'\0');
    MultiByteToWideChar(CP_UTF8, 0, utf8.data(), static_cast<int>(utf8.size()), out.data(), n);
    return out;
}

std::string utf8(const std::wstring& text)
{
    int n = WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string out(static_cast<size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.data(), static_cast<int>(text.size()), out.data(), n, nullptr, nullptr);
    return out;
}

}  // namespace test_support
