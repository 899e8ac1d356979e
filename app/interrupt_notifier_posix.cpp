/*
 * Turns readability of the hand-over's descriptor into a Qt signal, so `on_ready` runs from the
 * event loop, outside any signal handler.
 */
#include "interrupt_notifier.h"

#include <QSocketNotifier>

InterruptNotifier::InterruptNotifier(std::intptr_t native_handle, std::function<void()> on_ready)
{
    auto* notifier = new QSocketNotifier(static_cast<qintptr>(native_handle), QSocketNotifier::Read, this);
    connect(notifier, &QSocketNotifier::activated, this, [on_ready = std::move(on_ready)] { on_ready(); });
    notifier_ = notifier;
}

InterruptNotifier::~InterruptNotifier() = default;
