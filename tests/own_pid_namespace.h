#pragma once

#include <gtest/gtest.h>

#include <string>

// The program's exit ends every process named like the adb program that it
// can see. A test program that lets it exit calls this first thing in main,
// while it has one thread: the tests then run in a PID namespace of their
// own with its own /proc, so the exit sees only what the tests started, and
// the calling process ends with the tests' exit status. Where no namespace
// can be had, it returns in place, and every `InOwnPidNamespace` test is
// skipped with the reason.
void enter_own_pid_namespace();

// Empty inside a namespace of its own, else why there is none.
const std::string& no_own_pid_namespace_reason();

class InOwnPidNamespace : public testing::Test {
protected:
    void SetUp() override
    {
        if (!no_own_pid_namespace_reason().empty())
            GTEST_SKIP() << no_own_pid_namespace_reason();
    }
};
