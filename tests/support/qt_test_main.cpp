// Test entry point for areas that need a Qt event loop.
// Without QUILLMERE_TEST_USE_DISPLAY the widgets run on the offscreen platform,
// so discovery at build time and plain runs need no X server.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestRunEnd.h"

int main(int argc, char **argv)
{
    if (!std::getenv("QUILLMERE_TEST_USE_DISPLAY"))
        qputenv("QT_QPA_PLATFORM", "offscreen");
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    endTestRun(RUN_ALL_TESTS());
}
