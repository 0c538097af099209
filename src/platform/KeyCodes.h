#pragma once
// The one table from the native keys of the window system to the virtual key codes of the
// modifier keys (54 Right Super, 55 Left Super, 56 Left Shift, 58 Left Alt, 59 Left Control,
// 60 Right Shift, 61 Right Alt, 62 Right Control). The system-wide key watch and the hotkey
// recorder of the windows both read it.
#include <QString>
#include <QtGlobal>

class QKeyEvent;

namespace quillmere {

// The virtual code of an X keysym, or -1 for keys that are not modifiers we know.
int virtualKeyCodeForKeysym(quint32 keysym);

// The virtual code of a key event that Qt delivered to one of our windows (read from the
// event's native keysym), or -1 for any other key.
int virtualKeyCodeOf(const QKeyEvent &event);

// Whether the key of this virtual code is AltGr on the keyboard layout of the display (empty:
// $DISPLAY) now: the Right Alt key mapped to ISO_Level3_Shift, as most non-US layouts map it.
// False without a display.
bool hotkeyIsAltGr(qint64 code, const QString &displayName = {});

} // namespace quillmere
