#include "main_window.h"

// Identification over USB, fastboot and adb.

QString MainWindow::get_barcode() { return {}; }
QString MainWindow::get_chip_id() { return {}; }
