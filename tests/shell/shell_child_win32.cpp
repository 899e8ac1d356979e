// A process for the Windows shell tests to start through cmd.exe:
//   shell_child late MS TEXT   waits MS milliseconds, then writes TEXT;
//   shell_child handle VALUE   writes "valid" or "invalid": whether the handle
//                              value VALUE (decimal) is open in this process;
//   anything else              writes its own command line (as a shell).
// It writes to its standard output handle directly, without buffering.
#include <windows.h>

#include <cwchar>
#include <string>

namespace {

void write(const std::wstring& text)
{
    const int n =
        WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr, nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    DWORD written = 0;
    WriteFile(GetStdHandle(STD_OUTPUT_HANDLE), bytes.data(), static_cast<DWORD>(bytes.size()), &written, nullptr);
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    if (argc == 4 && std::wcscmp(argv[1], L"late") == 0) {
        Sleep(static_cast<DWORD>(std::wcstoul(argv[2], nullptr, 10)));
        write(argv[3]);
    } else if (argc == 3 && std::wcscmp(argv[1], L"handle") == 0) {
        const HANDLE handle = reinterpret_cast<HANDLE>(static_cast<UINT_PTR>(std::wcstoul(argv[2], nullptr, 10)));
        DWORD flags = 0;
        write(GetHandleInformation(handle, &flags) ? L"valid" : L"invalid");
    } else {
        write(GetCommandLineW());
    }
    return 0;
}
