#include "main_runner.h"

// Packaging mode.

void MainRunner::_copy_files_and_directories(const QString&, const QString&) {}

void MainRunner::build() {}
