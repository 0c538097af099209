#pragma once
// Xlib connections of our own that survive their server going away. Xlib's default on a
// broken connection ends the process (and Qt's handler passes on to that default); the
// connections opened here instead report the break through a flag and stay closable.
#include <QString>

#include <xcb/xproto.h>

#include <atomic>
#include <cstdint>
#include <string_view>

struct _XDisplay;
struct xcb_connection_t;

namespace quillmere {

// displayName empty: $DISPLAY. null when the display cannot be reached. broken is set when
// an Xlib call on the connection meets an I/O error; it must outlive the connection.
_XDisplay *openX11Display(const QString &displayName, std::atomic<bool> *broken);
void closeX11Display(_XDisplay *display);

// Whether an X server answers at displayName (empty: $DISPLAY); needs no toolkit.
bool x11DisplayReachable(const QString &displayName = {});

// The answer to a selection request, to be sent once it is served: to the requestor, about its
// selection and target, on its property (the target where it named none, as old clients do).
xcb_selection_notify_event_t xcbSelectionAnswer(const xcb_selection_request_event_t &request);

} // namespace quillmere

// Small requests that Xlib and xcb code alike make, each written once (an Xlib display's
// resource mask and selection owner come from the xcb connection under it).
namespace quillmere::x11 {

// The atom of the name; 0 when onlyIfExists and the server has none of that name.
std::uint32_t atom(xcb_connection_t *connection, std::string_view name, bool onlyIfExists = false);
std::uint32_t atom(_XDisplay *display, std::string_view name, bool onlyIfExists = false);

// The window that owns the selection now; 0 when none does.
std::uint32_t selectionOwner(xcb_connection_t *connection, std::uint32_t selection);
std::uint32_t selectionOwner(_XDisplay *display, std::string_view selection);

// The bits of a resource id that a client picks itself; the others name the client.
std::uint32_t resourceIdMask(xcb_connection_t *connection);
std::uint32_t resourceIdMask(_XDisplay *display);

// Whether two resource ids (windows) were made by one client: same bits outside the mask.
constexpr bool sameClient(unsigned long a, unsigned long b, std::uint32_t mask)
{
    return mask != 0 && a != 0 && b != 0 && (a & ~static_cast<unsigned long>(mask)) == (b & ~static_cast<unsigned long>(mask));
}

} // namespace quillmere::x11
