// Child process for the Linux OS-layer tests. Each command runs one facility
// the way the program does, in a process of its own, and reports on
// standard output (or, where the streams are the subject, in its exit code).
#include "support/platform/file_lock.h"
#include "support/platform/process_list.h"
#include "support/platform/program_folder.h"
#include "support/platform/std_streams.h"
#include "support/platform/temp_folder.h"

#include <fcntl.h>
#include <sched.h>
#include <spawn.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>
#include <cstring>
#include <exception>
#include <set>
#include <string>

extern char** environ;

namespace {

constexpr int kCannotIsolate = 77;

const char* kind_name(platform::ProcessError::Kind kind)
{
    switch (kind) {
    case platform::ProcessError::Kind::Gone: return "Gone";
    case platform::ProcessError::Kind::AccessDenied: return "AccessDenied";
    case platform::ProcessError::Kind::Zombie: return "Zombie";
    case platform::ProcessError::Kind::Other: return "Other";
    }
    return "?";
}

[[noreturn]] void wait_forever()
{
    for (;;)
        ::pause();
}

// lock <path> [with-child]: takes the lock the way the start-up does and
// keeps it until killed, optionally after starting a long-running child.
int lock(int argc, char** argv)
{
    if (argc < 3)
        return 2;
    const int fd = platform::open_lock_file(argv[2]);
    if (!platform::flock(fd, platform::LOCK_EX | platform::LOCK_NB)) {
        std::printf("refused\n");
        return 1;
    }
    if (argc > 3 && std::strcmp(argv[3], "with-child") == 0) {
        char sleep_path[] = "/bin/sleep";
        char seconds[] = "600";
        char* child_argv[] = {sleep_path, seconds, nullptr};
        pid_t child = 0;
        if (posix_spawn(&child, sleep_path, nullptr, nullptr, child_argv, environ) != 0)
            return 3;
        std::printf("child %d\n", static_cast<int>(child));
    }
    std::printf("locked\n");
    std::fflush(stdout);
    wait_forever();
}

// Hides the default temporary folders behind read-only mounts and stands in
// a folder nobody can write to, in a mount namespace of this process only.
bool isolate_from_default_temp_folders()
{
    if (::unshare(CLONE_NEWNS) != 0 && ::unshare(CLONE_NEWUSER | CLONE_NEWNS) != 0)
        return false;
    if (::mount(nullptr, "/", nullptr, MS_REC | MS_PRIVATE, nullptr) != 0)
        return false;
    for (const char* folder : {"/tmp", "/var/tmp", "/usr/tmp"}) {
        struct stat st {};
        if (::stat(folder, &st) != 0)
            continue;
        if (::mount("none", folder, "tmpfs", MS_RDONLY, nullptr) != 0)
            return false;
    }
    return ::chdir("/proc") == 0;
}

// temp [isolated]: the candidates, one a line, then "chosen <folder>" or
// "error <text>".
int temp(int argc, char** argv)
{
    if (argc > 2 && std::strcmp(argv[2], "isolated") == 0 && !isolate_from_default_temp_folders())
        return kCannotIsolate;
    for (const std::string& candidate : platform::temp_folder_candidates())
        std::printf("candidate %s\n", candidate.c_str());
    try {
        std::printf("chosen %s\n", platform::temp_folder().c_str());
    } catch (const std::exception& e) {
        std::printf("error %s\n", e.what());
    }
    return 0;
}

std::set<int> open_descriptors()
{
    std::set<int> fds;
    for (int fd = 0; fd < 64; ++fd)
        if (::fcntl(fd, F_GETFD) != -1)
            fds.insert(fd);
    return fds;
}

bool is_null_device(int fd)
{
    struct stat null_st {}, st {};
    return ::stat("/dev/null", &null_st) == 0 && ::fstat(fd, &st) == 0 && S_ISCHR(st.st_mode)
           && st.st_rdev == null_st.st_rdev;
}

// streams <expected-null-fds>: binds the missing standard streams and checks
// them with reads and writes. Exit code 0 when all is well; otherwise a code
// naming the first fault, as standard output may be the null device.
int streams(int argc, char** argv)
{
    const std::string expected_null = argc > 2 ? argv[2] : "";
    std::set<int> before = open_descriptors();
    platform::bind_missing_std_streams();
    std::set<int> after = open_descriptors();
    for (int fd = 0; fd <= 2; ++fd) {
        if (!after.count(fd))
            return 10 + fd;
        const bool should_be_null = expected_null.find(static_cast<char>('0' + fd)) != std::string::npos;
        if (is_null_device(fd) != should_be_null)
            return 20 + fd;
        before.erase(fd);
        after.erase(fd);
    }
    if (before != after)
        return 30;  // a descriptor other than 0, 1, 2 came or went
    if (expected_null.find('0') != std::string::npos) {
        char c;
        if (::read(0, &c, 1) != 0)
            return 40;
    }
    for (int fd = 1; fd <= 2; ++fd)
        if (::write(fd, "discarded\n", 10) != 10)
            return 50 + fd;
    return 0;
}

// as-user <uid> info <pid> | as-user <uid> terminate <pid> <start-time>:
// the outcome as "ok <image-name>" or "error <kind>".
int as_user(int argc, char** argv)
{
    if (argc < 5)
        return 2;
    if (::setgid(static_cast<gid_t>(std::stoul(argv[2]))) != 0 || ::setuid(static_cast<uid_t>(std::stoul(argv[2]))) != 0)
        return 3;
    const platform::ProcessId pid = std::stoull(argv[4]);
    try {
        if (std::strcmp(argv[3], "info") == 0) {
            std::printf("ok %s\n", platform::process_info(pid).image_name.c_str());
        } else if (argc > 5) {
            platform::ProcessInfo info;
            info.pid = pid;
            info.start_time = std::stoull(argv[5]);
            platform::terminate_process(info);
            std::printf("ok\n");
        } else {
            return 2;
        }
    } catch (const platform::ProcessError& e) {
        std::printf("error %s\n", kind_name(e.kind()));
    }
    return 0;
}

}  // namespace

int main(int argc, char** argv)
{
    const std::string command = argc > 1 ? argv[1] : "";
    try {
        if (command == "lock")
            return lock(argc, argv);
        if (command == "folder") {
            std::printf("%s\n", platform::program_folder().c_str());
            return 0;
        }
        if (command == "temp")
            return temp(argc, argv);
        if (command == "streams")
            return streams(argc, argv);
        if (command == "as-user")
            return as_user(argc, argv);
    } catch (const std::exception& e) {
        std::printf("exception %s\n", e.what());
        return 4;
    }
    std::fprintf(stderr, "unknown command %s\n", command.c_str());
    return 2;
}
