#pragma once
// Synthetic key presses through XTest over a connection of our own: the paste shortcut of the
// focused window (read from its WM_CLASS), with the modifiers the user holds lifted around
// it. Every key posted is noted, so the key watch leaves it out. It tells where keys would go
// (another client's grab, a menu of the focused application that holds no grab, one of its
// popups that the key watch saw shown at the last press, a menu of this process, the
// application's top level inside a window manager's frame) without
// changing any window's focus; whether they are sent is the shared paste decision's. At its
// start it puts back a key that an earlier run left mapped for the shortcut.
#include "platform/Keystrokes.h"
#include "platform/x11/X11PasteKey.h"

#include <QString>

#include <atomic>
#include <chrono>
#include <memory>

class QObject;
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
    bool keyboardHeld() override;
    KeyboardView keyboardView() override;
    bool windowShown(quint64 window) override;
    void pasteRead() override;

    // A key mapped for the shortcut (a layout without the letter) stays until pasteRead, or
    // this long after the last keystroke when no read comes (a log line says so).
    static constexpr std::chrono::milliseconds pasteKeyBound{8000};

    // One key press or release by X keycode, seen by the key watch like a user's own
    // (tests, benchmarks).
    bool postKey(unsigned keycode, bool press);

private:
    bool ensureConnected();
    // Whether a grab of another client holds the keyboard now.
    bool keyboardHeldByAnotherClient();
    bool sendPasteChord(PasteShortcut shortcut);
    void drop();
    void post(unsigned keycode, bool press);
    void releasePasteKey();

    QString m_displayName;
    _XDisplay *m_display = nullptr;
    unsigned long m_probeWindow = 0;  // never mapped; for keyboardHeldByAnotherClient
    std::atomic<bool> m_broken{false};
    std::unique_ptr<QObject> m_popupKeys;  // notes the key presses that menus of this process take
    x11::PasteKey m_pasteKey;
    std::unique_ptr<QTimer> m_pasteKeyRelease;
};

} // namespace quillmere
