#include "support/platform/interrupt.h"

#include "support/platform/win32/win32_common.h"

#include <atomic>
#include <stdexcept>

namespace platform {

namespace {

// The console control handler runs on a thread of its own that the system
// starts; it only counts and signals, the main thread does the work.
std::atomic<int> pending{0};
std::atomic<HANDLE> signalled_event{nullptr};

BOOL WINAPI on_console_control(DWORD type)
{
    // Ctrl+C is the interrupt; Ctrl+Break keeps its default (ending the process).
    if (type != CTRL_C_EVENT) return FALSE;
    pending.fetch_add(1);
    if (HANDLE event = signalled_event.load()) SetEvent(event);
    return TRUE;
}

}  // namespace

InterruptHandOver::InterruptHandOver()
{
    // Manual reset: the event stays signalled until the main thread takes the interrupts.
    HANDLE event = CreateEventW(nullptr, TRUE, FALSE, nullptr);
    if (event == nullptr) throw win32::last_error("cannot create the interrupt event");
    HANDLE none = nullptr;
    if (!signalled_event.compare_exchange_strong(none, event)) {
        CloseHandle(event);
        throw std::logic_error("an interrupt hand-over already exists");
    }
    pending.store(0);
    if (!SetConsoleCtrlHandler(on_console_control, TRUE)) {
        std::system_error error = win32::last_error("cannot install the console control handler");
        signalled_event.store(nullptr);
        CloseHandle(event);
        throw error;
    }
}

InterruptHandOver::~InterruptHandOver()
{
    SetConsoleCtrlHandler(on_console_control, FALSE);
    CloseHandle(signalled_event.exchange(nullptr));
}

std::intptr_t InterruptHandOver::native_handle() const
{
    return reinterpret_cast<std::intptr_t>(signalled_event.load());
}

int InterruptHandOver::take_pending()
{
    // Reset before taking the count: an interrupt that arrives in between
    // is counted now and leaves the event signalled, which costs one empty
    // wake-up but loses nothing.
    ResetEvent(signalled_event.load());
    return pending.exchange(0);
}

}  // namespace platform
