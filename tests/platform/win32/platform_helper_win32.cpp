// Child process for the Windows OS-layer tests. Each command runs one
// facility the way the program does, in a process of its own, and reports on
// standard output (or, where the streams are the subject, in its exit code).
#include "support/platform/file_lock.h"
#include "support/platform/interrupt.h"
#include "support/platform/program_folder.h"
#include "support/platform/std_streams.h"
#include "support/platform/temp_folder.h"

#include <windows.h>
#include <shellapi.h>

#include <cstdio>
#include <cstring>
#include <exception>
#include <string>
#include <vector>

namespace {

// lock <path>: takes the lock the way the start-up does, reports, and keeps
// it until standard input ends.
int lock(const std::string& path)
{
    const int fd = platform::open_lock_file(path);
    const bool granted = platform::flock(fd, platform::LOCK_EX | platform::LOCK_NB);
    std::printf(granted ? "locked\n" : "refused\n");
    std::fflush(stdout);
    while (std::getchar() != EOF) {
    }
    return granted ? 0 : 1;
}

// streams: binds the missing standard streams and checks them with reads
// and writes. Exit code 0 when all is well; otherwise a code naming the
// first fault, as standard output may be the null device.
int streams()
{
    platform::bind_missing_std_streams();
    if (std::getchar() != EOF) return 10;
    if (std::fputs("to standard output\n", stdout) < 0 || std::fflush(stdout) != 0) return 11;
    if (std::fputs("to standard error\n", stderr) < 0 || std::fflush(stderr) != 0) return 12;
    for (DWORD which : {STD_INPUT_HANDLE, STD_OUTPUT_HANDLE, STD_ERROR_HANDLE}) {
        HANDLE h = GetStdHandle(which);
        if (h == nullptr || h == INVALID_HANDLE_VALUE) return 13;
    }
    return 0;
}

// interrupt: raises Ctrl+C on its console (it must be started with a console
// of its own, so nobody else gets it) and reports what the hand-over saw.
int interrupt()
{
    platform::InterruptHandOver hand_over;
    SetConsoleCtrlHandler(nullptr, FALSE);
    if (!GenerateConsoleCtrlEvent(CTRL_C_EVENT, 0)) {
        std::printf("cannot raise %lu\n", GetLastError());
        return 1;
    }
    HANDLE event = reinterpret_cast<HANDLE>(hand_over.native_handle());
    DWORD waited = WaitForSingleObject(event, 10000);
    int first = hand_over.take_pending();
    DWORD after = WaitForSingleObject(event, 0);
    std::printf("%s %d %s\n", waited == WAIT_OBJECT_0 ? "signalled" : "silent", first,
                after == WAIT_TIMEOUT ? "reset" : "still-signalled");
    return 0;
}

// The arguments as UTF-8: the narrow argv of main is in the ANSI code page.
std::vector<std::string> arguments()
{
    int argc = 0;
    wchar_t** wide = CommandLineToArgvW(GetCommandLineW(), &argc);
    std::vector<std::string> args;
    for (int i = 0; i < argc; ++i) {
        int n = WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, nullptr, 0, nullptr, nullptr);
        std::string arg(static_cast<size_t>(n > 0 ? n - 1 : 0), '\0');
        WideCharToMultiByte(CP_UTF8, 0, wide[i], -1, arg.data(), n, nullptr, nullptr);
        args.push_back(arg);
    }
    LocalFree(wide);
    return args;
}

}  // namespace

int main()
{
    const std::vector<std::string> args = arguments();
    const std::string command = args.size() > 1 ? args[1] : "";
    try {
        if (command == "lock" && args.size() > 2) return lock(args[2]);
        if (command == "sleep") {
            Sleep(600000);
            return 0;
        }
        if (command == "exit") return 0;
        if (command == "program-folder") {
            std::printf("%s\n", platform::program_folder().c_str());
            return 0;
        }
        if (command == "temp-folder") {
            std::printf("%s\n", platform::temp_folder().c_str());
            return 0;
        }
        if (command == "streams") return streams();
        if (command == "interrupt") return interrupt();
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
        return 1;
    }
    std::fprintf(stderr, "unknown command\n");
    return 2;
}
