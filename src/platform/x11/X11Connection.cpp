/*
 * Opens and closes Xlib connections whose loss the process survives, and gives small X11 lookups
 * over either Xlib or xcb. Xlib's error handlers are process-wide, so a registry of displays
 * opened here decides, on each error, whether it is absorbed or passed to the handler installed
 * before. A lost connection only sets its owner's flag, which the owner has to check after its
 * calls. The lookups turn a null connection or a failed request into a none or zero value.
 */
#include "platform/x11/X11Connection.h"

#include <X11/Xlib-xcb.h>
#include <X11/Xlib.h>
#include <xcb/xcb.h>

#include <cstdlib>
#include <map>
#include <memory>
#include <mutex>
#include <string>

namespace quillmere {

namespace {

std::mutex registryLock;
// The flags are borrowed: each must stay alive until closeX11Display has removed its entry.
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
    // Called with the lock released, since the earlier handler is foreign code that may not
    // return.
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
    // From the second open on, the current handler is already ours; storing it as the previous one
    // would make it call itself without end.
    if (current != &onIOError)
        previousHandler = current;
    XErrorHandler currentError = XSetErrorHandler(&onError);
    if (currentError != &onError)
        previousErrorHandler = currentError;
    // Must not be null. When the open fails, the flag keeps its old value.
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
        // The lock ends before XCloseDisplay, whose final sync can run onError, and that takes the
        // same non-recursive mutex.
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

xcb_selection_notify_event_t xcbSelectionAnswer(const xcb_selection_request_event_t &request)
{
    xcb_selection_notify_event_t notify{};
    notify.response_type = XCB_SELECTION_NOTIFY;
    notify.time = request.time;
    notify.requestor = request.requestor;
    notify.selection = request.selection;
    notify.target = request.target;
    // A requestor that names no property gets the target as the property, as old clients expect. A
    // caller that refuses the request has to set none itself.
    notify.property = request.property == XCB_NONE ? request.target : request.property;
    return notify;
}

} // namespace quillmere

namespace quillmere::x11 {

namespace {

// xcb allocates replies with malloc, so they need free, not delete.
struct FreeReply {
    void operator()(void *reply) const { std::free(reply); }
};
template <typename T>
using Reply = std::unique_ptr<T, FreeReply>;

} // namespace

std::uint32_t atom(xcb_connection_t *connection, std::string_view name, bool onlyIfExists)
{
    if (!connection)
        return XCB_ATOM_NONE;
    const Reply<xcb_intern_atom_reply_t> reply(xcb_intern_atom_reply(
        connection, xcb_intern_atom(connection, onlyIfExists ? 1 : 0, std::uint16_t(name.size()), name.data()), nullptr));
    return reply ? reply->atom : std::uint32_t(XCB_ATOM_NONE);
}

std::uint32_t atom(_XDisplay *display, std::string_view name, bool onlyIfExists)
{
    // Xlib keeps the atoms it has seen: no round trip for a name asked before.
    if (!display)
        return XCB_ATOM_NONE;
    return std::uint32_t(XInternAtom(display, std::string(name).c_str(), onlyIfExists ? True : False));
}

std::uint32_t selectionOwner(xcb_connection_t *connection, std::uint32_t selection)
{
    if (!connection || selection == XCB_ATOM_NONE)
        return XCB_NONE;
    // No owner and a failed request both come out as none.
    const Reply<xcb_get_selection_owner_reply_t> reply(
        xcb_get_selection_owner_reply(connection, xcb_get_selection_owner(connection, selection), nullptr));
    return reply ? reply->owner : std::uint32_t(XCB_NONE);
}

std::uint32_t selectionOwner(_XDisplay *display, std::string_view selection)
{
    if (!display)
        return XCB_NONE;
    xcb_connection_t *connection = XGetXCBConnection(display);
    return selectionOwner(connection, atom(connection, selection));
}

std::uint32_t resourceIdMask(xcb_connection_t *connection)
{
    const xcb_setup_t *setup = connection ? xcb_get_setup(connection) : nullptr;
    // The mask covers the id bits a client picks itself; the rest identify the client. With mask
    // 0x1fffff, window 0x2400007 belongs to the client with base 0x2400000.
    return setup ? setup->resource_id_mask : 0;
}

std::uint32_t resourceIdMask(_XDisplay *display)
{
    return display ? resourceIdMask(XGetXCBConnection(display)) : 0;
}

} // namespace quillmere::x11
