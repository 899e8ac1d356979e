#pragma once

#include <cstdint>

namespace platform {

// Hands SIGINT (Windows: console Ctrl+C / Ctrl+Break) over to the main
// thread. The OS-level handler only marks the interrupt as pending and makes
// `native_handle()` signalled; the main thread waits on that handle (a
// readable descriptor on POSIX, an event HANDLE on Windows) and then calls
// `take_pending()`.
class InterruptHandOver {
public:
    // Installs the process's handler. Only one instance may exist.
    InterruptHandOver();
    ~InterruptHandOver();
    InterruptHandOver(const InterruptHandOver&) = delete;
    InterruptHandOver& operator=(const InterruptHandOver&) = delete;

    std::intptr_t native_handle() const;

    // Number of interrupts delivered since the last call; resets the handle.
    int take_pending();
};

}  // namespace platform
