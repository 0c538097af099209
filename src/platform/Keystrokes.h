#pragma once
// Synthetic keystrokes into the focused window of another application.
#include <QString>

namespace quillmere {

// The keys that make the focused window paste. Most applications paste the clipboard on
// Ctrl+V; terminal emulators take Ctrl+Shift+V, and xterm-like ones paste only the primary
// selection, on Shift+Insert.
enum class PasteShortcut { controlV, controlShiftV, shiftInsert };

class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;
    // The paste shortcut of the window that has the input focus now (with the focus at
    // PointerRoot: of the window under the pointer).
    virtual PasteShortcut pasteShortcutForFocusedWindow() = 0;
    // Posts exactly the shortcut, whatever modifiers the user holds at the time (they are
    // lifted around the keystroke and put back after it). False when it could not be posted.
    virtual bool postPaste(PasteShortcut shortcut) = 0;
};

} // namespace quillmere
