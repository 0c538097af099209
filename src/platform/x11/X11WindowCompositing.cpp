/*
 * Reports compositing as present on Wayland, asks the X server for it on xcb, and reports none on
 * other platforms or without a display.
 */
#include "platform/WindowCompositing.h"

#include <QByteArray>
#include <QGuiApplication>
#include <QString>
#include <QtGui/qguiapplication_platform.h>

#include <X11/Xlib.h>

namespace quillmere {

bool compositingManagerRunning()
{
    const QString platform = QGuiApplication::platformName();
    if (platform.startsWith(QLatin1String("wayland")))
        return true;
    if (platform != QLatin1String("xcb"))
        return false;
    auto *x11 = qGuiApp->nativeInterface<QNativeInterface::QX11Application>();
    Display *display = x11 ? x11->display() : nullptr;
    if (!display)
        return false;
    // Each screen has its own selection, _NET_WM_CM_S0 for screen 0, which a running compositing
    // manager owns by convention.
    const QByteArray name = "_NET_WM_CM_S" + QByteArray::number(DefaultScreen(display));
    const Atom selection = XInternAtom(display, name.constData(), False);
    return XGetSelectionOwner(display, selection) != None;
}

} // namespace quillmere
