#include "statusui/StatusFeedback.h"

#include "statusui/MenuBarController.h"
#include "statusui/RecordingIndicator.h"

namespace quillmere {

StatusFeedback::StatusFeedback(MenuBarController *menuBar) : m_menuBar(menuBar) {}

void StatusFeedback::setIconState(int state)
{
    if (MenuBarController *menuBar = m_menuBar.data())
        menuBar->setState(state);
}

void StatusFeedback::notify(const QString &message)
{
    if (MenuBarController *menuBar = m_menuBar.data())
        menuBar->showNotification(message);
}

void StatusFeedback::showIndicator()
{
    RecordingIndicator::shared().show();
}

void StatusFeedback::showProcessing()
{
    RecordingIndicator::shared().showProcessing();
}

void StatusFeedback::hideIndicator()
{
    RecordingIndicator::shared().hide();
}

} // namespace quillmere
