#pragma once
// The window tree, WM_CLASS and window type over an Xlib connection, each read in one place;
// what the server hands back is freed before these return. Windows are X ids.
#include <QString>

#include <optional>
#include <vector>

struct _XDisplay;

namespace quillmere::x11 {

// The window's children, bottom to top; empty when it has none or is gone.
std::vector<unsigned long> childrenOf(_XDisplay *display, unsigned long window);
// The window, its parent and so on up to its top level (the child of the root), innermost
// first; empty when it is gone or is the root.
std::vector<unsigned long> lineageOf(_XDisplay *display, unsigned long window);

struct WindowClass {
    QString instance;
    QString className;
};
// Its WM_CLASS; none when it has no such property or is gone.
std::optional<WindowClass> classOf(_XDisplay *display, unsigned long window);

// Whether its _NET_WM_WINDOW_TYPE names a menu (popup, drop-down, combo box list).
bool typedAsMenu(_XDisplay *display, unsigned long window);
// Whether an override-redirect window may be a menu: typed as one, or as Qt types its popups
// (QMenu, a combo box's list: normal), or not typed. Tooltips, notifications, drag icons and
// tool windows (an indicator) are not.
bool mayBeMenu(_XDisplay *display, unsigned long window);

} // namespace quillmere::x11
