#include "support/platform/std_streams.h"

#include "support/platform/values.h"
#include "support/platform/win32/win32_common.h"

#include <fcntl.h>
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

void bind_to_null_device(int fd, std::FILE* stream, const wchar_t* mode, int open_flags, DWORD std_handle)
{
    if (usable(fd)) return;
    const std::wstring null_device = win32::widen(kNullDevice);
    // The descriptor number first, for code that uses the number or the handle.
    int null_fd = _wopen(null_device.c_str(), open_flags);
    if (null_fd >= 0 && null_fd != fd) {
        _dup2(null_fd, fd);
        _close(null_fd);
    }
#if defined(__MINGW32__) && !defined(_UCRT)
    // msvcrt may leave such a stream without a descriptor (-2) and then
    // refuse to reopen it.
    if (stream->_file < 0) stream->_file = fd;
#endif
    std::FILE* reopened = _wfreopen(null_device.c_str(), mode, stream);
    if (reopened != nullptr && _fileno(reopened) != fd) _dup2(_fileno(reopened), fd);
    SetStdHandle(std_handle, reinterpret_cast<HANDLE>(_get_osfhandle(fd)));
}

}  // namespace

void bind_missing_std_streams()
{
    bind_to_null_device(0, stdin, L"r", _O_RDONLY, STD_INPUT_HANDLE);
    bind_to_null_device(1, stdout, L"w", _O_WRONLY, STD_OUTPUT_HANDLE);
    bind_to_null_device(2, stderr, L"w", _O_WRONLY, STD_ERROR_HANDLE);
}

// Windows has no SIGPIPE: such a write fails with an error already.
void survive_broken_pipes() {}

}  // namespace platform
