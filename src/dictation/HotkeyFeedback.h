#pragma once
// What the hotkey watcher shows while a dictation runs: the tray icon state and the
// floating indicator. Implementations queue their work on the main thread, so a call
// returns at once and requests take effect in the order they were made.
#include <QString>

namespace quillmere {

class HotkeyFeedback {
public:
    // Icon states of the tray icon.
    enum IconState { Idle = 0, Recording = 1, Processing = 2, Loading = 3 };

    virtual ~HotkeyFeedback() = default;
    virtual void setIconState(int state) = 0;
    virtual void showIndicator() = 0;
    virtual void showProcessing() = 0;
    virtual void hideIndicator() = 0;
    // Tells the user of a failed or dropped dictation (a desktop notification): the icon and
    // the indicator show no errors.
    virtual void notify(const QString &message) = 0;
};

} // namespace quillmere
