#pragma once
// The alert shown when the hotkey watch cannot start: what a Linux user checks (an X11
// session whose X server offers XInput 2.2 and XTest) and, from the desktop, why it failed.
// Its settings button shows only when there is something to open. Main thread only.
#include <QString>

#include <functional>

namespace quillmere {

// Runs the alert modally. problem: the desktop's sentence on why input access is missing
// (may be empty). openSettings: opens the desktop's page for it; without one the alert has
// no such button.
void showInputAccessAlert(const QString &problem, const std::function<void()> &openSettings = {});

} // namespace quillmere
