#pragma once

// A real child process for the Windows tests, started with CreateProcessW;
// its standard output is read through a pipe.
#include <windows.h>

#include <optional>
#include <string>
#include <vector>

namespace test_support {

struct ChildOptions {
    // The child's whole environment as NAME=value entries; unset means the test's own.
    std::optional<std::vector<std::wstring>> environment;
    // Started with no standard handles at all, as a windowed program started
    // without redirection is.
    bool without_std_handles = false;
    // Standard input from a pipe that close_input() closes (else the null device).
    bool input_pipe = false;
    DWORD creation_flags = 0;
};

class Child {
public:
    Child(const std::wstring& program, const std::vector<std::wstring>& args, const ChildOptions& options = {});
    ~Child();
    Child(const Child&) = delete;
    Child& operator=(const Child&) = delete;

    DWORD pid() const { return pid_; }
    HANDLE handle() const { return process_; }

    // Next line of standard output without its line end; empty at the end of
    // output. Fails the test rather than hang when nothing comes for long.
    std::string read_line();
    void close_input();
    // Waits (bounded) for the end; the exit code, or none when it did not end.
    std::optional<DWORD> wait();

private:
    bool fill();

    HANDLE process_ = nullptr;
    HANDLE output_ = nullptr;
    HANDLE input_ = nullptr;
    DWORD pid_ = 0;
    std::string buffer_;
};

// The folder that holds the running test executable, and the helper program in it.
std::wstring test_folder();
std::wstring helper_program();

std::wstring wide(const std::string& utf8);
std::string utf8(const std::wstring& text);

}  // namespace test_support
