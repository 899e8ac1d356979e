// A stand-in for the outside programs of the Windows program (adb.exe, the
// packaging tool, ISCC.exe), run under Wine. Steered by its environment:
//   FAKE_TOOL_LOG    appends its arguments there, one line each (UTF-8);
//   FAKE_TOOL_SLEEP  then waits that many seconds.
// Given --output-dir=DIR it leaves DIR\Redivovod.dist, as a packaging tool must.
#include <windows.h>

#include <cstdio>
#include <cwchar>
#include <string>

namespace {

std::wstring variable(const wchar_t* name)
{
    wchar_t value[32768];
    const DWORD n = GetEnvironmentVariableW(name, value, 32768);
    return n > 0 && n < 32768 ? std::wstring(value, n) : std::wstring();
}

std::string utf8(const std::wstring& text)
{
    const int n = WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), nullptr, 0, nullptr,
                                      nullptr);
    std::string bytes(static_cast<std::size_t>(n), '\0');
    WideCharToMultiByte(CP_UTF8, 0, text.c_str(), static_cast<int>(text.size()), bytes.data(), n, nullptr, nullptr);
    return bytes;
}

}  // namespace

int wmain(int argc, wchar_t** argv)
{
    const std::wstring log = variable(L"FAKE_TOOL_LOG");
    if (!log.empty()) {
        if (FILE* f = _wfopen(log.c_str(), L"ab")) {
            for (int i = 1; i < argc; ++i)
                std::fprintf(f, "%s\n", utf8(argv[i]).c_str());
            std::fclose(f);
        }
    }
    const std::wstring output = L"--output-dir=";
    for (int i = 1; i < argc; ++i) {
        if (std::wcsncmp(argv[i], output.c_str(), output.size()) == 0)
            CreateDirectoryW((std::wstring(argv[i] + output.size()) + L"\\Redivovod.dist").c_str(), nullptr);
    }
    if (const std::wstring seconds = variable(L"FAKE_TOOL_SLEEP"); !seconds.empty())
        Sleep(static_cast<DWORD>(std::wcstoul(seconds.c_str(), nullptr, 10) * 1000));
    return 0;
}
