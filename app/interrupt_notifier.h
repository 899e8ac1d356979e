#pragma once

#include <QObject>

#include <cstdint>
#include <functional>

// Wakes the event loop when the interrupt hand-over's handle is signalled
// and calls `on_ready` on the main thread.
class InterruptNotifier : public QObject {
    Q_OBJECT

public:
    InterruptNotifier(std::intptr_t native_handle, std::function<void()> on_ready);
    ~InterruptNotifier() override;

private:
    QObject* notifier_;
};
