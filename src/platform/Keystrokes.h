#pragma once
// Synthetic keystrokes into the focused window of another application.
#include <QString>
#include <QtGlobal>

namespace quillmere {

// The keys that make the focused window paste. Most applications paste the clipboard on
// Ctrl+V; terminal emulators take Ctrl+Shift+V, and xterm-like ones paste only the primary
// selection, on Shift+Insert.
enum class PasteShortcut { controlV, controlShiftV, shiftInsert };

// Where a paste goes: a window and the keys that make it paste. Window 0: whichever window
// has the focus when the keys are posted.
struct PasteDestination {
    quint64 window = 0;
    PasteShortcut shortcut = PasteShortcut::controlV;
};

class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;
    // The paste shortcut of the window that has the input focus now (with the focus at
    // PointerRoot: of the window under the pointer).
    virtual PasteShortcut pasteShortcutForFocusedWindow() = 0;
    // Posts exactly the shortcut, whatever modifiers the user holds at the time (they are
    // lifted around the keystroke and put back after it). False when it could not be posted
    // (under another client's keyboard grab among others; the caller waits for its end).
    virtual bool postPaste(PasteShortcut shortcut) = 0;

    // The window that has the input focus now (with the focus at PointerRoot: the one under
    // the pointer) and its paste shortcut.
    virtual PasteDestination focusedDestination() { return {0, pasteShortcutForFocusedWindow()}; }
    // Whether another client's keyboard grab holds the keyboard now (a prompt closing, an open
    // menu): keys posted now would reach that client. Looking changes no window's focus.
    virtual bool keyboardHeld() { return false; }
    // Posts the destination's shortcut into its window, which must still have the focus: a
    // window that is gone, a focus that moved on or an open menu take nothing (false, with a
    // log line that says which). The focus is never moved for the keys.
    virtual bool postPasteInto(const PasteDestination &destination) { return postPaste(destination.shortcut); }
    // The target has read what was pasted (or is no longer waited for): what the keystroke
    // changed for itself (a key mapped for a layout without the letter) goes back now.
    virtual void pasteRead() {}
};

} // namespace quillmere
