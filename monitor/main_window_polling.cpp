#include "main_window.h"

#include "support/console.h"

#include <chrono>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <thread>
#include <utility>

// Polling thread and the current-device property.

// The thread is detached, yet a tray object may be destroyed (tests do): the
// destructor marks the state abandoned, which cuts the rest short, and waits
// until run_task has returned. The thread keeps its own reference to the
// state, so its last steps touch nothing of the tray object.
struct MainWindow::PollingState {
    std::mutex mutex;
    std::condition_variable wake;
    bool abandoned = false;
    bool finished = false;

    // The 550 ms rest; false when the tray object is going away.
    bool rest()
    {
        std::unique_lock<std::mutex> lock(mutex);
        return !wake.wait_for(lock, std::chrono::milliseconds(550), [this] { return abandoned; });
    }
};

namespace {

QString error_text(const std::exception_ptr& error)
{
    try {
        std::rethrow_exception(error);
    } catch (const std::exception& e) {
        return QString::fromUtf8(e.what());
    } catch (...) {
        return QStringLiteral("Unknown error");
    }
}

}  // namespace

DeviceIdentity MainWindow::current_device() const { return current_device_property; }

void MainWindow::set_current_device(const DeviceIdentity& value)
{
    if (value == current_device_property)
        return;
    try {
        current_device_property = value;
        emit signal_on_current_device_changed(value.device_type, value.device_id);
    } catch (...) {
        write_stderr_line(error_text(std::current_exception()));
    }
}

void MainWindow::update_device()
{
    DeviceIdentity result = current_device_no_connection;
    // Errors of a step are not caught here: they end the polling thread.
    const std::pair<QString (*)(), int> steps[] = {
        {&MainWindow::get_chip_id_usb, 1},
        {&MainWindow::get_chip_id, 2},
        {&MainWindow::get_barcode, 3},
    };
    for (const auto& [step, device_type] : steps) {
        const QString answer = step();
        if (!answer.isEmpty()) {
            result = DeviceIdentity{device_type, answer};
            break;
        }
    }
    try {
        set_current_device(result);
    } catch (...) {
        write_stderr_line(error_text(std::current_exception()));
    }
}

void MainWindow::run_task()
{
    while (running) {
        if (polling_) {
            if (!polling_->rest())
                return;
        } else {
            std::this_thread::sleep_for(std::chrono::milliseconds(550));
        }
        update_device();
    }
}

void MainWindow::start_polling()
{
    polling_ = std::make_shared<PollingState>();
    std::thread([this, state = polling_] {
        try {
            run_task();
        } catch (...) {
            write_stderr_line(QStringLiteral("Exception in polling thread:"));
            write_stderr_line(error_text(std::current_exception()));
        }
        {
            std::lock_guard<std::mutex> lock(state->mutex);
            state->finished = true;
        }
        state->wake.notify_all();
    }).detach();
}

void MainWindow::stop_polling()
{
    if (!polling_)
        return;
    running = false;
    std::unique_lock<std::mutex> lock(polling_->mutex);
    polling_->abandoned = true;
    polling_->wake.notify_all();
    polling_->wake.wait(lock, [this] { return polling_->finished; });
}
