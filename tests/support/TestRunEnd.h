#pragma once
// The end of a test executable that ran Qt: every test has destroyed what it made, so the
// process ends here without tearing down Qt's global state. Qt Multimedia's PulseAudio
// backend frees its libpulse main loop in that teardown, and libpulse can abort there
// ("Assertion 'm->io_events_please_scan == 0' failed") after every test has passed.
#include <cstdio>
#include <cstdlib>

[[noreturn]] inline void endTestRun(int status)
{
    std::fflush(nullptr);
    std::_Exit(status);
}
