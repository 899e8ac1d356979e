#include "support/platform/std_streams.h"

#include "support/platform/values.h"
#include "support/platform/win32/win32_common.h"

#include <io.h>

#include <cstdio>

namespace platform {

namespace {

// A windowed program started without redirection has no standard handles,
// and the C runtime then leaves descriptors 0 to 2 without a handle (-2).
bool usable(int fd)
{
    intptr_t os_handle = _get_osfhandle(fd);
    if (os_handle == -1 || os_handle == -2 || os_handle == 0) return false;
    SetLastError(NO_ERROR);
    return GetFileType(reinterpret_cast<HANDLE>(os_handle)) != FILE_TYPE_UNKNOWN || GetLastError() == NO_ERROR;
}

void bind_to_null_device(int fd, std::FILE* stream, const wchar_t* mode, DWORD std_handle)
{
    if (usable(fd)) return;
    std::FILE* reopened = _wfreopen(win32::widen(kNullDevice).c_str(), mode, stream);
    if (reopened == nullptr) return;
    // Keep the stream on its own descriptor number for code that uses the number.
    if (_fileno(reopened) != fd) _dup2(_fileno(reopened), fd);
    SetStdHandle(std_handle, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void bind_missing_std_streams()
{
    bind_to_null_device(0, stdin, L"r", STD_INPUT_HANDLE);
    bind_to_null_device(1, stdout, L"w", STD_OUTPUT_HANDLE);
    bind_to_null_device(2, stderr, L"w", STD_ERROR_HANDLE);
}

}  // namespace platform
