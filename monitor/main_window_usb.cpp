#include "main_window.h"

#include "monitor/usb_access.h"

// Identification over USB: the serial-number string of the device.

QString MainWindow::get_chip_id_usb()
{
    // Every failure is the empty text, so the caller goes on to the next way.
    try {
        static usb::Access access(usb::default_library_names());
        return access.read_serial_number();
    } catch (...) {
        return {};
    }
}
