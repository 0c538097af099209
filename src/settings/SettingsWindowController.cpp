#include "settings/SettingsWindowController.h"

#include "platform/Platform.h"
#include "settings/SettingsWindow.h"
#include "ui/Style.h"
#include "ui/WindowPlacement.h"

namespace quillmere {

SettingsWindowController::SettingsWindowController(SettingsFeature &settings, ModelsFeature &models,
                                                   const Platform &platform, QObject *parent)
    : QObject(parent), m_settings(settings), m_models(models), m_platform(platform)
{
}

SettingsWindowController::~SettingsWindowController()
{
    delete m_window.data();
}

void SettingsWindowController::showWindow()
{
    if (m_window && m_window->isVisible()) {
        centreOnScreen(m_window);
        bringToFront(m_window);
        return;
    }
    delete m_window.data();
    auto *window = new SettingsWindow(PaneContext{m_settings, m_models, m_platform});
    window->setWindowTitle(QStringLiteral("Quillmere Settings"));
    style::setUpInput(window);
    // Titled, closable and resizable, without a minimise button, above normal windows.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                           | Qt::WindowMaximizeButtonHint | Qt::WindowStaysOnTopHint);
    // Closing drops the window; the next showWindow builds a new one.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(kWidth, kHeight);
    m_window = window;
    showCentredInFront(window);
}

} // namespace quillmere
