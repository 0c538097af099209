#pragma once
// The end of a test executable that ran Qt. Under LeakSanitizer its leak check runs here, once
// every test has ended and while the application, its network manager and its event loop's
// pending work still stand: memory that nothing reaches any more is reported (and fails the
// run). The process then ends without Qt's teardown of its global state, in which a manager
// destroyed with a connection still on its thread, or a coroutine still waiting on it, would
// be taken for lost memory.
#include <cstdio>
#include <cstdlib>

extern "C" void __lsan_do_leak_check(void) __attribute__((weak));

[[noreturn]] inline void endTestRun(int status)
{
    std::fflush(nullptr);
    if (__lsan_do_leak_check)
        __lsan_do_leak_check();
    std::fflush(nullptr);
    std::_Exit(status);
}
