// Temporary stand-ins so the program links until the back ends land.
#include "../autostart.h"
#include "../file_lock.h"
#include "../interrupt.h"
#include "../process_list.h"
#include "../program_folder.h"
#include "../shared_library.h"
#include "../std_streams.h"
#include "../temp_folder.h"

#include <fcntl.h>
#include <unistd.h>
#include <climits>
#include <cstdlib>
#include <system_error>

namespace platform {
int _fd(std::FILE* f) { return fileno(f); }
int _fd(int f) { return f; }
bool flock(int, int) { return true; }
int open_lock_file(const std::string& path)
{
    int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0666);
    if (fd < 0) throw std::system_error(errno, std::generic_category(), path);
    return fd;
}
std::string program_folder()
{
    char buf[PATH_MAX];
    if (!realpath("/proc/self/exe", buf)) throw std::system_error(errno, std::generic_category());
    std::string s(buf);
    return s.substr(0, s.rfind('/'));
}
std::wstring strip_final_path_prefix(const std::wstring& p) { return p; }
std::vector<std::string> temp_folder_candidates() { return {"/tmp"}; }
std::string temp_folder() { return "/tmp"; }
void bind_missing_std_streams() {}
std::vector<ProcessId> process_ids() { return {}; }
ProcessInfo process_info(ProcessId) { throw ProcessError(ProcessError::Kind::Gone, "gone"); }
void terminate_process(const ProcessInfo&) {}
bool autostart_set(const std::string&, const std::string&) { return false; }
bool autostart_delete(const std::string&) { return false; }
std::unique_ptr<SharedLibrary> SharedLibrary::load(const std::string&) { return nullptr; }
SharedLibrary::~SharedLibrary() {}
void* SharedLibrary::symbol(const char*) const { return nullptr; }
std::optional<std::string> find_in_path_folders(const std::string&) { return std::nullopt; }
InterruptHandOver::InterruptHandOver() {}
InterruptHandOver::~InterruptHandOver() {}
std::intptr_t InterruptHandOver::native_handle() const { return -1; }
int InterruptHandOver::take_pending() { return 0; }
}  // namespace platform
