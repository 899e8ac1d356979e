/*
 * Lets Qt's event dispatcher wait on the hand-over's Windows event handle and calls `on_ready`
 * from the event loop once it is signalled.
 */
#include "interrupt_notifier.h"

#include <QWinEventNotifier>
#include <qt_windows.h>

InterruptNotifier::InterruptNotifier(std::intptr_t native_handle, std::function<void()> on_ready)
{
    auto* notifier = new QWinEventNotifier(reinterpret_cast<HANDLE>(native_handle), this);
    connect(notifier, &QWinEventNotifier::activated, this, [on_ready = std::move(on_ready)] { on_ready(); });
    notifier_ = notifier;
}

InterruptNotifier::~InterruptNotifier() = default;
