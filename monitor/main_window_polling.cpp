#include "main_window.h"

// Polling thread and the current-device property.

DeviceIdentity MainWindow::current_device() const { return current_device_property; }

void MainWindow::set_current_device(const DeviceIdentity& value)
{
    if (value == current_device_property)
        return;
    current_device_property = value;
    emit signal_on_current_device_changed(value.device_type, value.device_id);
}

void MainWindow::update_device() {}

void MainWindow::run_task() {}

void MainWindow::start_polling() {}
void MainWindow::stop_polling() {}
