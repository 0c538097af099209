#pragma once
// Whether the windowing system composites windows, so an overlay can be translucent and fade.
namespace quillmere {

// True when a compositing manager runs on the display the application uses (on X11, one owns
// _NET_WM_CM_S<screen>); true on wayland, which always composites; false on offscreen and
// minimal platforms.
bool compositingManagerRunning();

} // namespace quillmere
