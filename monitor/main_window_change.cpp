#include "main_window.h"

// Device-change handler.

void MainWindow::on_current_device_changed(int, QString) {}
