#pragma once

#include <cstdio>

#ifndef _WIN32
// <fcntl.h> defines the flock(2) values under the names below as macros.
// Take it in here, once, and drop them so they cannot replace the constants;
// <sys/file.h> defines them again and must not be included with this header.
#include <fcntl.h>
#undef LOCK_SH
#undef LOCK_NB
#undef LOCK_EX
#undef LOCK_UN
#endif

// Whole-file lock with the flag values of the Windows byte-range lock calls.
// These are deliberately not the values of the Unix flock(2) constants.
namespace platform {

constexpr int LOCK_SH = 0;
constexpr int LOCK_NB = 1;
constexpr int LOCK_EX = 2;
constexpr int LOCK_UN = 9;

// The descriptor number behind an open file, or the number itself.
int _fd(std::FILE* f);
int _fd(int f);

// Locks (or, for exactly LOCK_UN, unlocks) the whole file. True when granted.
// A descriptor that is not open throws std::system_error.
bool flock(int fd, int flags);
inline bool flock(std::FILE* f, int flags) { return flock(_fd(f), flags); }

}  // namespace platform

#include <string>

namespace platform {

// Opens (creating or emptying) a file for writing whose descriptor is not
// inherited by child processes, so no child can keep a lock taken on it
// alive after this process ends. Throws std::system_error on failure.
// Linux: the file is private to its user (created 0600); a path that is a
// link, not a regular file, or another user's file is left as it is and
// refused with std::runtime_error.
int open_lock_file(const std::string& path);

}  // namespace platform
