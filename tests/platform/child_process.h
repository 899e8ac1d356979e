#pragma once

// A real child process for the Linux tests: started with posix_spawn (safe
// in a multithreaded test), its standard output read line by line.
#include <sys/types.h>

#include <string>
#include <vector>

namespace test_support {

struct SpawnOptions {
    // The child's whole environment; unset means the test's own.
    bool own_environment = false;
    std::vector<std::string> environment;
    // Standard descriptors (0, 1, 2) the child starts without. The others
    // are pipes: input from the test (never written), output to the test.
    std::vector<int> closed;
    // Standard error goes into the output pipe instead of the test's own.
    bool error_to_output = false;
    // Started in this folder instead of the test's.
    std::string folder;
};

class ChildProcess {
public:
    ChildProcess(const std::string& program, const std::vector<std::string>& args, const SpawnOptions& options = {});
    ~ChildProcess();
    ChildProcess(const ChildProcess&) = delete;
    ChildProcess& operator=(const ChildProcess&) = delete;

    pid_t pid() const { return pid_; }

    // Next line of standard output without its line end; empty at the end of
    // output. Fails the test rather than hang when nothing comes for long.
    std::string read_line();
    // All the rest of standard output.
    std::string read_rest();

    void kill(int signal);
    // Waits for the end and gives the waitpid status.
    int wait();

private:
    bool fill();

    pid_t pid_ = -1;
    int out_ = -1;
    int in_ = -1;
    bool reaped_ = false;
    std::string buffer_;
};

// Fields of a /proc stat file after the command name: [0] is the state
// (field 3). Empty when the file cannot be read.
std::vector<std::string> proc_stat_fields(const std::string& stat_path);

// Reads /proc/<pid>/stat's state letter, or '\0' when there is no such process.
char process_state(pid_t pid);

// Waits (generously bounded) until `pid` reaches `state`; false when it does not.
bool wait_for_state(pid_t pid, char state);

}  // namespace test_support
