#include "own_pid_namespace.h"

#include <QCoreApplication>

#include <gtest/gtest.h>

// The end-to-end tests let the program exit, which ends every adb process
// it can see: they run in a PID namespace of their own.
int main(int argc, char** argv)
{
    enter_own_pid_namespace();
    QCoreApplication app(argc, argv);
    testing::InitGoogleTest(&argc, argv);
    return RUN_ALL_TESTS();
}
