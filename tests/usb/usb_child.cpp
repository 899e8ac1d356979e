// Runs the USB identification step of the program a given number of times and
// prints each answer on a line of its own, then the log of the fake libusb 0.1
// library that the dynamic linker found for it.
#include "monitor/main_window.h"

#include <dlfcn.h>

#include <cstdio>
#include <cstdlib>

int main(int argc, char** argv)
{
    const int calls = argc > 1 ? std::atoi(argv[1]) : 1;
    for (int i = 0; i < calls; ++i) std::printf("%s\n", MainWindow::get_chip_id_usb().toUtf8().constData());
    if (void* library = dlopen("libusb-0.1.so.4", RTLD_NOW | RTLD_NOLOAD)) {
        using LogFn = const char* (*)();
        if (auto log = reinterpret_cast<LogFn>(dlsym(library, "fake_usb_log"))) std::printf("%s", log());
        dlclose(library);
    }
    return 0;
}
