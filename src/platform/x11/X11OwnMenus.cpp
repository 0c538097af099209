/*
 * Notes the timestamp of key presses that reach popup windows of this process, through an
 * application-wide event filter, and looks through Qt's top-level windows for a visible popup.
 */
#include "platform/x11/X11OwnMenus.h"

#include <QCoreApplication>
#include <QGuiApplication>
#include <QKeyEvent>
#include <QWindow>

namespace quillmere::x11 {

OwnMenuKeys::OwnMenuKeys()
{
    // Built before the application object exists, the filter is never installed and lastTaken()
    // stays 0.
    if (auto *app = QCoreApplication::instance())
        app->installEventFilter(this);
}

bool OwnMenuKeys::eventFilter(QObject *watched, QEvent *event)
{
    if (event->type() == QEvent::KeyPress) {
        auto *window = qobject_cast<QWindow *>(watched);
        if (window && window->type() == Qt::Popup)
            m_lastTaken = static_cast<QKeyEvent *>(event)->timestamp();
    }
    // True would keep the key from the menu.
    return false;
}

bool ownMenuShown()
{
    if (!qGuiApp)
        return false;
    const QWindowList windows = QGuiApplication::topLevelWindows();
    for (const QWindow *window : windows) {
        if (window->type() == Qt::Popup && window->isVisible())
            return true;
    }
    return false;
}

} // namespace quillmere::x11
