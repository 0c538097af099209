#pragma once
// Synthetic keystrokes into the focused window of another application, and the one decision
// of whether keys posted now would reach the window they are meant for.
#include <QString>
#include <QtGlobal>

namespace quillmere {

// The keys that make the focused window paste. Most applications paste the clipboard on
// Ctrl+V; terminal emulators take Ctrl+Shift+V, and xterm-like ones paste only the primary
// selection, on Shift+Insert.
enum class PasteShortcut { controlV, controlShiftV, shiftInsert };

// Whether the shortcut is a terminal's: what it pastes is typed at a command line.
inline bool pastesIntoTerminal(PasteShortcut shortcut)
{
    return shortcut != PasteShortcut::controlV;
}

// What the display says about where keys posted now would go.
struct KeyboardView {
    quint64 window = 0;  // the window that takes keys (the focus, or the one under the pointer); 0: none
    quint64 client = 0;  // the application's top level that window belongs to (inside any frame); 0: unknown
    bool grabbed = false;        // another client's grab holds the keyboard
    bool menuTakesKeys = false;  // the window that takes keys is a menu
    bool clientMenuOpen = false; // its application shows a menu without a grab, which the keys reach through the focus
    bool ownMenu = false;        // a menu of this process is open
    bool ownMenuTookPress = false; // a menu of this process took the last press of a watched key (and may be gone)
    bool clientMenuAtPress = false; // its application showed a menu at the last press of a watched key (gone or not)
};

// Where a paste goes: a window and the keys that make it paste. Window 0: whichever window
// has the focus when the keys are posted.
struct PasteDestination {
    quint64 window = 0;
    PasteShortcut shortcut = PasteShortcut::controlV;
    quint64 client = 0;        // the application's top level of the window (0: unknown)
    bool menuAtPress = false;  // a menu was open where the keys went when the dictation's key went down
};

// Why a paste's keys were not posted.
enum class PasteRefusal { none, windowGone, keyboardHeld, menuOpen, menuAtPress, focusMoved };

// Whether a menu is open where the keys of the view would go (or one of this process).
bool menuWhereKeysGo(const KeyboardView &view);
// Whether, seen at the press of the dictation's key, a menu was open there (also one that
// the press itself closed).
bool menuAtPress(const KeyboardView &atPress);

// The decision for a destination, with the window that takes keys now and whether the
// destination's window is still shown.
PasteRefusal pasteRefusal(const PasteDestination &destination, const KeyboardView &now, bool windowShown);

// The refusal's log line, and the reason as the user is told it ("a menu is open where the
// text would go").
QString refusalLogLine(PasteRefusal refusal);
QString refusalReason(PasteRefusal refusal);

class KeystrokeSender {
public:
    virtual ~KeystrokeSender() = default;
    // The paste shortcut of the window that has the input focus now (with the focus at
    // PointerRoot: of the window under the pointer).
    virtual PasteShortcut pasteShortcutForFocusedWindow() = 0;
    // Posts exactly the shortcut, whatever modifiers the user holds at the time (they are
    // lifted around the keystroke and put back after it). False when it could not be posted.
    virtual bool postPaste(PasteShortcut shortcut) = 0;

    // The window that has the input focus now (with the focus at PointerRoot: the one under
    // the pointer), its application's top level and its paste shortcut.
    virtual PasteDestination focusedDestination() { return {0, pasteShortcutForFocusedWindow()}; }
    // Whether another client's keyboard grab holds the keyboard now (a prompt closing, an open
    // menu): keys posted now would reach that client. Looking changes no window's focus.
    virtual bool keyboardHeld() { return false; }
    // Where keys posted now would go. Looking changes no window's focus.
    virtual KeyboardView keyboardView() { return {}; }
    // Whether the window still exists and is shown.
    virtual bool windowShown(quint64 window)
    {
        (void)window;
        return true;
    }

    // Posts the destination's shortcut when pasteRefusal allows it over the view now: a window
    // that is gone, a focus that moved on, a grab or an open menu take nothing (false, the
    // refusal's log line, and the refusal when asked for). The focus is never moved for the keys.
    bool postPasteInto(const PasteDestination &destination, PasteRefusal *refusal = nullptr);
    // The target has read what was pasted: what the keystrokes changed for themselves (a key
    // mapped for a layout without the letter) goes back now. Without this call it goes back
    // when the sender's own bound after the last keystroke has passed, with a log line, or
    // when the sender goes; a target that reads its keys after that gets nothing.
    virtual void pasteRead() {}
};

} // namespace quillmere
