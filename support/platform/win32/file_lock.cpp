#include "support/platform/file_lock.h"

#include "support/platform/win32/win32_common.h"

#include <fcntl.h>
#include <io.h>
#include <sys/stat.h>

#include <cerrno>
#include <cstdlib>
#include <system_error>

namespace platform {

// The lock flags are the LockFileEx bits themselves and go to it unchanged.
static_assert(LOCK_NB == LOCKFILE_FAIL_IMMEDIATELY && LOCK_EX == LOCKFILE_EXCLUSIVE_LOCK && LOCK_SH == 0);

int _fd(std::FILE* f)
{
    if (f == nullptr) throw std::system_error(EBADF, std::generic_category(), "no open file");
    return _fileno(f);
}

int _fd(int f) { return f; }

namespace {

#if defined(_MSC_VER) || defined(_UCRT)
// The universal C runtime ends the process on a descriptor that is not open
// unless the thread has a handler of its own; with one, the call returns -1.
void ignore_invalid_parameter(const wchar_t*, const wchar_t*, const wchar_t*, unsigned int, uintptr_t) {}

intptr_t os_handle_of(int fd)
{
    const _invalid_parameter_handler saved = _set_thread_local_invalid_parameter_handler(ignore_invalid_parameter);
    const intptr_t handle = _get_osfhandle(fd);
    _set_thread_local_invalid_parameter_handler(saved);
    return handle;
}
#else
intptr_t os_handle_of(int fd) { return _get_osfhandle(fd); }
#endif

}  // namespace

bool flock(int fd, int flags)
{
    intptr_t os_handle = os_handle_of(fd);
    // -2: a standard stream descriptor with no handle behind it.
    if (os_handle == -1 || os_handle == -2)
        throw std::system_error(EBADF, std::generic_category(), "descriptor " + std::to_string(fd) + " is not open");
    HANDLE hfile = reinterpret_cast<HANDLE>(os_handle);

    OVERLAPPED overlapped{};
    BOOL ret;
    if (flags == LOCK_UN)
        ret = UnlockFileEx(hfile, 0, win32::kLockLengthLow, win32::kLockLengthHigh, &overlapped);
    else
        ret = LockFileEx(hfile, static_cast<DWORD>(flags), 0, win32::kLockLengthLow, win32::kLockLengthHigh,
                         &overlapped);
    return ret != 0;
}

int open_lock_file(const std::string& path)
{
    int fd = _wopen(win32::widen(path).c_str(), _O_WRONLY | _O_CREAT | _O_TRUNC | _O_NOINHERIT | _O_BINARY,
                    _S_IREAD | _S_IWRITE);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    return fd;
}

}  // namespace platform
