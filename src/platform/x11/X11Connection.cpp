#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>

#include <map>
#include <mutex>

namespace quillmere {

namespace {

std::mutex registryLock;
std::map<Display *, std::atomic<bool> *> registry;
XIOErrorHandler previousHandler = nullptr;
XErrorHandler previousErrorHandler = nullptr;

// Protocol errors on our connections (a window that went away between two requests) are
// the caller's to notice from the results; Xlib's default would end the process.
int onError(Display *display, XErrorEvent *event)
{
    {
        std::lock_guard guard(registryLock);
        if (registry.count(display))
            return 0;
    }
    return previousErrorHandler ? previousErrorHandler(display, event) : 0;
}

int onIOError(Display *display)
{
    {
        std::lock_guard guard(registryLock);
        auto it = registry.find(display);
        if (it != registry.end()) {
            it->second->store(true);
            // Returning leads Xlib to the connection's own exit handler, which returns too.
            return 0;
        }
    }
    return previousHandler ? previousHandler(display) : 0;
}

void onIOErrorExit(Display *, void *)
{
    // The connection is dead; its owner notices the flag after the failed call returns.
}

} // namespace

_XDisplay *openX11Display(const QString &displayName, std::atomic<bool> *broken)
{
    const QByteArray name = displayName.toLocal8Bit();
    Display *display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return nullptr;
    std::lock_guard guard(registryLock);
    // Installed after the toolkit's own handler, which stays in charge of its connections.
    XIOErrorHandler current = XSetIOErrorHandler(&onIOError);
    if (current != &onIOError)
        previousHandler = current;
    XErrorHandler currentError = XSetErrorHandler(&onError);
    if (currentError != &onError)
        previousErrorHandler = currentError;
    broken->store(false);
    registry[display] = broken;
    XSetIOErrorExitHandler(display, &onIOErrorExit, nullptr);
    return display;
}

void closeX11Display(_XDisplay *display)
{
    if (!display)
        return;
    {
        std::lock_guard guard(registryLock);
        registry.erase(display);
    }
    XCloseDisplay(display);
}

bool x11DisplayReachable(const QString &displayName)
{
    const QByteArray name = displayName.toLocal8Bit();
    Display *display = XOpenDisplay(name.isEmpty() ? nullptr : name.constData());
    if (!display)
        return false;
    XCloseDisplay(display);
    return true;
}

} // namespace quillmere
