// What scripts/setup provides for some tests: the real test models, the reference runtimes,
// the tools that make speech. Where one is missing a test skips with the reason, except under
// CI=true: there the setup has run, so a missing piece is a broken setup and the test fails.
#pragma once

#include <gtest/gtest.h>

#include <cstdlib>
#include <cstring>

namespace quillmere::test {

inline bool setupMustBeComplete()
{
    const char *ci = std::getenv("CI");
    return ci && std::strcmp(ci, "true") == 0;
}

} // namespace quillmere::test

// Ends the current test (in a TEST body or SetUp): skipped, or failed under CI=true.
#define QUILLMERE_NEEDS_SETUP(why)                                                                             \
    do {                                                                                                       \
        if (::quillmere::test::setupMustBeComplete())                                                          \
            GTEST_FAIL() << (why) << " (CI=true: scripts/setup should have provided it)";                     \
        else                                                                                                   \
            GTEST_SKIP() << (why);                                                                             \
    } while (0)
