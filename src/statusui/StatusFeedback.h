#pragma once
// What the hotkey watcher shows during a dictation, on the tray icon and the shared
// recording indicator, and the notifications of failed dictations. Every call queues on the
// main thread and returns at once.
#include "dictation/HotkeyFeedback.h"

#include <QPointer>

namespace quillmere {

class MenuBarController;

class StatusFeedback final : public HotkeyFeedback {
public:
    // The controller may go away first; icon calls are then skipped.
    explicit StatusFeedback(MenuBarController *menuBar);

    void setIconState(int state) override;
    void showIndicator() override;
    void showProcessing() override;
    void hideIndicator() override;
    void notify(const QString &message) override;

private:
    QPointer<MenuBarController> m_menuBar;
};

} // namespace quillmere
