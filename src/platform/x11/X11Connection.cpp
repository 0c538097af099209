#include "platform/x11/X11Connection.h"

#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <cstring>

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

uint32_t xcbAtom(xcb_connection_t *connection, const char *name)
{
    xcb_intern_atom_reply_t *reply =
        xcb_intern_atom_reply(connection, xcb_intern_atom(connection, 0, uint16_t(std::strlen(name)), name), nullptr);
    const uint32_t atom = reply ? reply->atom : uint32_t(XCB_ATOM_NONE);
    std::free(reply);
    return atom;
}

xcb_selection_notify_event_t xcbSelectionAnswer(const xcb_selection_request_event_t &request)
{
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    notify.property = request.property == XCB_NONE ? request.target : request.property;
    return notify;
}

uint32_t xcbSelectionOwner(xcb_connection_t *connection, uint32_t selection)
{
    xcb_get_selection_owner_reply_t *reply =
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr);
    const uint32_t owner = reply ? reply->owner : uint32_t(XCB_NONE);
    std::free(reply);
    return owner;
}

} // namespace quillmere
