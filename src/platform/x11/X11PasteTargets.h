#pragma once
// Which keys make a window paste, by its WM_CLASS. Terminal emulators do not paste on
// Ctrl+V: most take Ctrl+Shift+V for the clipboard; xterm-like ones paste only the primary
// selection, on Shift+Insert.
#include "platform/Keystrokes.h"

#include <QString>

namespace quillmere::x11 {

// From the two WM_CLASS strings (instance and class name), compared without case.
PasteShortcut pasteShortcutForWindowClass(const QString &instance, const QString &className);

} // namespace quillmere::x11
