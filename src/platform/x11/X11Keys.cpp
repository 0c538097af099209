#include "platform/KeyCodes.h"

#include <QKeyEvent>

#include <X11/keysym.h>

namespace quillmere {

int virtualKeyCodeForKeysym(quint32 keysym)
{
    switch (keysym) {
    case XK_Super_R: return 54;
    case XK_Super_L: return 55;
    case XK_Shift_L: return 56;
    case XK_Alt_L: return 58;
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
    return virtualKeyCodeForKeysym(event.nativeVirtualKey());
}

} // namespace quillmere
