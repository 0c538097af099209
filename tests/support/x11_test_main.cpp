// Entry point of the X11 tests: Qt runs on the test X server when QUILLMERE_TEST_DISPLAY
// names one (the clipboard is then the real X selection), else offscreen and the tests skip.
#include <QApplication>
#include <gtest/gtest.h>

#include <cstdlib>

#include "TestRunEnd.h"

int main(int argc, char **argv)
{
    const char *display = std::getenv("QUILLMERE_TEST_DISPLAY");
    if (display && *display) {
        qputenv("DISPLAY", display);
        qputenv("QT_QPA_PLATFORM", "xcb");
    } else {
        qputenv("QT_QPA_PLATFORM", "offscreen");
    }
    QApplication app(argc, argv);
    QApplication::setQuitOnLastWindowClosed(false);
    ::testing::InitGoogleTest(&argc, argv);
    endTestRun(RUN_ALL_TESTS());
}
