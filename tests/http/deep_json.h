#pragma once

#include <QThread>

#include <functional>
#include <memory>
#include <string>

// Arrays nested depth deep: "[[...]]".
inline std::string nested_arrays(int depth)
{
    return std::string(static_cast<std::size_t>(depth), '[') + std::string(static_cast<std::size_t>(depth), ']');
}

// The stack of a Windows program's main thread.
constexpr unsigned kSmallStackBytes = 1024 * 1024;

// Runs work on a thread with a stack of kSmallStackBytes and waits for it.
// work must catch what it throws.
inline void run_on_small_stack(const std::function<void()>& work)
{
    const std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(kSmallStackBytes);
    thread->start();
    thread->wait();
}
