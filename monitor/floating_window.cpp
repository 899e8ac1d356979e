#include "floating_window.h"

FloatingWindow::FloatingWindow() : QWidget(nullptr) {}
