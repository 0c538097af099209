#pragma once
// Xlib connections of our own that survive their server going away. Xlib's default on a
// broken connection ends the process (and Qt's handler passes on to that default); the
// connections opened here instead report the break through a flag and stay closable.
#include <QString>

#include <xcb/xproto.h>

#include <atomic>
#include <cstdint>

struct _XDisplay;

namespace quillmere {

// displayName empty: $DISPLAY. null when the display cannot be reached. broken is set when
// an Xlib call on the connection meets an I/O error; it must outlive the connection.
_XDisplay *openX11Display(const QString &displayName, std::atomic<bool> *broken);
void closeX11Display(_XDisplay *display);

// Whether an X server answers at displayName (empty: $DISPLAY); needs no toolkit.
bool x11DisplayReachable(const QString &displayName = {});

// xcb: the atom of the name (0, None, when the server does not answer), and the window that
// owns the selection now (0 when none does), each one round trip.
uint32_t xcbAtom(xcb_connection_t *connection, const char *name);
uint32_t xcbSelectionOwner(xcb_connection_t *connection, uint32_t selection);
// The answer to a selection request, to be sent once it is served: to the requestor, about its
// selection and target, on its property (the target where it named none, as old clients do).
xcb_selection_notify_event_t xcbSelectionAnswer(const xcb_selection_request_event_t &request);

} // namespace quillmere
