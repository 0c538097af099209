/*
 * Computes window positions from the outer frame and the screen's available area, which leaves out
 * panels and docks. Showing a window chains the other two helpers.
 */
#include "ui/WindowPlacement.h"

#include <QGuiApplication>
#include <QScreen>
#include <QWidget>

namespace quillmere {

void centreOnScreen(QWidget *window)
{
    QScreen *screen = window->screen() ? window->screen() : QGuiApplication::primaryScreen();
    if (!screen)
        return;
    QRect frame = window->frameGeometry();
    frame.moveCenter(screen->availableGeometry().center());
    window->move(frame.topLeft());
}

void bringToFront(QWidget *window)
{
    // Only the minimised bit is cleared, so a maximised window comes back maximised.
    if (window->isMinimized())
        window->setWindowState((window->windowState() & ~Qt::WindowMinimized) | Qt::WindowActive);
    window->raise();
    window->activateWindow();
}

void showCentredInFront(QWidget *window)
{
    centreOnScreen(window);
    window->show();
    centreOnScreen(window); // again, now that the frame is known
    bringToFront(window);
}

} // namespace quillmere
