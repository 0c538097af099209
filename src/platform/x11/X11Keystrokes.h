#pragma once
// Synthetic key presses through XTest over a connection of our own: the paste shortcut of the
// focused window (read from its WM_CLASS), with the modifiers the user holds lifted around
// it. Every key posted is noted, so the key watch leaves it out. While another client grabs
// the keyboard (an unlock prompt closing, an open menu) the keys would reach that client: a
// paste is not sent under it (its caller waits a moment for the grab to end). Finding the
// grab changes no window's focus. Nor are the keys sent into an open menu (one without a
// grab), nor anywhere once the focus has left the window it had at the key's release.
#include "platform/Keystrokes.h"
#include "platform/x11/X11PasteKey.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

class QTimer;

struct _XDisplay;

namespace quillmere {

class X11Keystrokes final : public KeystrokeSender {
public:
    // displayName empty: $DISPLAY.
    explicit X11Keystrokes(QString displayName = {});
    ~X11Keystrokes() override;
    X11Keystrokes(const X11Keystrokes &) = delete;
    X11Keystrokes &operator=(const X11Keystrokes &) = delete;

    PasteShortcut pasteShortcutForFocusedWindow() override;
    bool postPaste(PasteShortcut shortcut) override;
    PasteDestination focusedDestination() override;
    bool postPasteInto(const PasteDestination &destination) override;
    bool keyboardHeld() override;
    void pasteRead() override;

    // A key mapped for the shortcut (a layout without the letter) goes back at the latest
    // this long after the keystroke, read or not.
    static constexpr std::chrono::milliseconds mappedKeyHold{5000};

    // One key press or release by X keycode, seen by the key watch like a user's own
    // (tests, benchmarks).
    bool postKey(unsigned keycode, bool press);

private:
    bool ensureConnected();
    // Whether no other client grabs the keyboard now; a log line when one does.
    bool keyboardFree();
    // Whether a grab of another client holds the keyboard now.
    bool keyboardHeldByAnotherClient();
    // False (and a log line) when the window that would take keys now is a menu, or its
    // client shows a menu that would take them.
    bool keysReachOnlyATextWindow();
    bool sendPasteChord(PasteShortcut shortcut);
    void drop();
    void post(unsigned keycode, bool press);

    QString m_displayName;
    _XDisplay *m_display = nullptr;
    unsigned long m_probeWindow = 0;  // never mapped; for keyboardHeldByAnotherClient
    unsigned long m_clientMask = 0;   // the server's resource id mask, once known
    std::atomic<bool> m_broken{false};
    x11::PasteKey m_pasteKey;
    std::unique_ptr<QTimer> m_pasteKeyRelease;
};

} // namespace quillmere
