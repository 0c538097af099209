#pragma once
// Waits for a widget's window to be shown or activated, within the deadline of a start.
#include "support/async.h"

#include <QTest>
#include <QWidget>

namespace quillmere::test {

inline bool windowExposed(QWidget *widget)
{
    return QTest::qWaitForWindowExposed(widget, static_cast<int>(startDeadline().count()));
}

inline bool windowActive(QWidget *widget)
{
    return QTest::qWaitForWindowActive(widget, static_cast<int>(startDeadline().count()));
}

} // namespace quillmere::test
