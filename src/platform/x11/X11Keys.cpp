/*
 * Maps X keysyms to the virtual codes of the modifier keys, and tells whether the right Alt key
 * acts as AltGr in the current layout. The mapping is pure; the AltGr check opens a connection of
 * its own for each call.
 */
#include "platform/KeyCodes.h"

#include "platform/x11/X11Connection.h"

#include <QKeyEvent>

#include <X11/XKBlib.h>
#include <X11/Xlib.h>
#include <X11/keysym.h>

#include <atomic>
#include <cstring>

namespace quillmere {

int virtualKeyCodeForKeysym(quint32 keysym)
{
    switch (keysym) {
    case XK_Super_R: return 54;
    case XK_Super_L: return 55;
    case XK_Shift_L: return 56;
    case XK_Alt_L: return 58;
    // Alt and Meta of one side share a code, so either symbol on a key names the same modifier.
    case XK_Meta_L: return 58;
    case XK_Control_L: return 59;
    case XK_Shift_R: return 60;
    case XK_Alt_R: return 61;
    case XK_Meta_R: return 61;
    // The right Alt key of layouts that make it AltGr.
    case XK_ISO_Level3_Shift: return 61;
    case XK_Control_R: return 62;
    default: return -1;
    }
}

int virtualKeyCodeOf(const QKeyEvent &event)
{
    // On X11 Qt's native virtual key is the keysym.
    return virtualKeyCodeForKeysym(event.nativeVirtualKey());
}

bool hotkeyIsAltGr(qint64 code, const QString &displayName)
{
    // Other codes are answered without opening a connection.
    if (code != virtualKeyCodeForKeysym(XK_Alt_R))
        return false;
    std::atomic<bool> broken{false};
    Display *display = openX11Display(displayName, &broken);
    if (!display)
        return false;
    bool altGr = false;
    // The physical key by its XKB name: layouts differ in what they put on it.
    if (XkbDescPtr keyboard = XkbAllocKeyboard()) {
        if (XkbGetNames(display, XkbKeyNamesMask, keyboard) == Success && keyboard->names && keyboard->names->keys) {
            for (int key = keyboard->min_key_code; key <= keyboard->max_key_code; ++key) {
                // XKB key names have a fixed length and need not end in a null.
                if (std::strncmp(keyboard->names->keys[key].name, "RALT", XkbKeyNameLength) != 0)
                    continue;
                // Group 0, level 0: the symbol the key gives unshifted in the first layout.
                altGr = XkbKeycodeToKeysym(display, KeyCode(key), 0, 0) == XK_ISO_Level3_Shift;
                break;
            }
        }
        XkbFreeKeyboard(keyboard, 0, True);
    }
    closeX11Display(display);
    return altGr;
}

} // namespace quillmere
