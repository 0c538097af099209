#pragma once
// Xlib connections of our own that survive their server going away. Xlib's default on a
// broken connection ends the process (and Qt's handler passes on to that default); the
// connections opened here instead report the break through a flag and stay closable.
#include <QString>

#include <atomic>

struct _XDisplay;

namespace quillmere {

// displayName empty: $DISPLAY. null when the display cannot be reached. broken is set when
// an Xlib call on the connection meets an I/O error; it must outlive the connection.
_XDisplay *openX11Display(const QString &displayName, std::atomic<bool> *broken);
void closeX11Display(_XDisplay *display);

// Whether an X server answers at displayName (empty: $DISPLAY); needs no toolkit.
bool x11DisplayReachable(const QString &displayName = {});

} // namespace quillmere
