#pragma once

#include <cstdint>
#include <stdexcept>
#include <string>
#include <vector>

namespace platform {

using ProcessId = std::uint64_t;

// Errors of per-process operations. The kind lets callers skip the ones the
// shutdown walk tolerates.
class ProcessError : public std::runtime_error {
public:
    enum class Kind { Gone, AccessDenied, Zombie, Other };
    ProcessError(Kind kind, const std::string& what) : std::runtime_error(what), kind_(kind) {}
    Kind kind() const { return kind_; }

private:
    Kind kind_;
};

// Ids of the running processes, ascending, taken once. Throws
// std::system_error when the list cannot be read.
std::vector<ProcessId> process_ids();

// One listed process: its image name (file name of the executable image) and
// a start-time stamp that, with the id, identifies it.
struct ProcessInfo {
    ProcessId pid = 0;
    std::string image_name;
    std::uint64_t start_time = 0;
};

// Throws ProcessError (Gone, AccessDenied, Zombie, Other).
ProcessInfo process_info(ProcessId pid);

// Terminates the process if the id still names the listed one (same start
// time); otherwise throws ProcessError(Gone). Throws ProcessError on failure.
void terminate_process(const ProcessInfo& process);

}  // namespace platform
