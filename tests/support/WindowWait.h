#pragma once
// Waits for a widget's window to be shown or activated, within the deadline of a start.
#include "support/async.h"

#include <QApplication>
#include <QTest>
#include <QWidget>
#include <QWindow>

namespace quillmere::test {

inline bool windowExposed(QWidget *widget)
{
    return QTest::qWaitForWindowExposed(widget, scaled(startLimit).ms());
}

// The widget's window is the application's active window and on screen. (A dialog counts as
// active for Qt while its parent is, before the window system hands it the focus: a sheet just
// opened would pass QTest::qWaitForWindowActive while the keys still go to its parent.)
inline bool windowActive(QWidget *widget)
{
    QWidget *window = widget->window();
    return waitUntil(
        [&] {
            const QWindow *handle = window->windowHandle();
            return QApplication::activeWindow() == window && handle && handle->isExposed()
                   && QGuiApplication::focusWindow() == handle;
        },
        startLimit);
}

} // namespace quillmere::test
