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

// Runs work on a thread with a 1 MiB stack, the size of a Windows program's
// main thread, and waits for it. work must catch what it throws.
inline void run_on_small_stack(const std::function<void()>& work)
{
    const std::unique_ptr<QThread> thread(QThread::create(work));
    thread->setStackSize(1024 * 1024);
    thread->start();
    thread->wait();
}
