#include "settings/SettingsWindowController.h"

#include "settings/WindowPlacement.h"

#include <QWidget>

namespace quillmere {

namespace {

// The panes come later; until then the window says what it will hold.
QWidget *buildSettingsView()
{
    auto *view = new QWidget;
    addPlaceholderContent(view, QStringLiteral("Quillmere Settings"),
                          QStringLiteral("This window will hold five panes:\n\n"
                                         "Speech Models: speech providers, on-device speech models and remote providers.\n"
                                         "LLM Models: correction on or off, correction providers and on-device models.\n"
                                         "Audio: the input device and its level.\n"
                                         "Hotkey: the key to hold while dictating.\n"
                                         "Diagnostics: test recording, transcription, correction and playback."));
    return view;
}

} // namespace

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
    QWidget *window = buildSettingsView();
    window->setWindowTitle(QStringLiteral("Quillmere Settings"));
    window->setWindowFlags(Qt::Window | Qt::WindowTitleHint | Qt::WindowCloseButtonHint
                           | Qt::WindowMinMaxButtonsHint | Qt::WindowStaysOnTopHint);
    // Closing drops the window; the next showWindow builds a new one.
    window->setAttribute(Qt::WA_DeleteOnClose);
    window->resize(kWidth, kHeight);
    m_window = window;
    showCentredInFront(window);
}

} // namespace quillmere
