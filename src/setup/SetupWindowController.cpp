#include "setup/SetupWindowController.h"

#include "settings/WindowPlacement.h"
#include "platform/Platform.h"
#include "setup/SetupState.h"

#include <QApplication>
#include <QCloseEvent>
#include <QMessageBox>
#include <QPushButton>
#include <QVBoxLayout>
#include <QWidget>

namespace quillmere {

class SetupWindow : public QWidget {
public:
    explicit SetupWindow(SetupWindowController &controller) : m_controller(controller) {}

protected:
    void closeEvent(QCloseEvent *event) override
    {
        if (!m_controller.windowShouldClose()) {
            event->ignore();
            return;
        }
        event->accept();
        m_controller.windowWillClose();
    }

private:
    SetupWindowController &m_controller;
};

namespace {

// The wizard's steps come later; until then the window says what they will be and
// offers the last step's button.
void buildSetupView(QWidget *window, SetupWindowController &controller)
{
    QVBoxLayout *layout = addPlaceholderContent(
        window, QStringLiteral("Welcome to Quillmere"),
        QStringLiteral("This window will guide you through setting up dictation:\n\n"
                       "Accessibility: the X11 input and paste extensions.\n"
                       "Microphone: a default input device.\n"
                       "Speech recognition: an on-device model or a remote provider.\n"
                       "LLM correction: optional grammar and punctuation fixes.\n"
                       "Shortcut: the key to hold while dictating, with a try-it-out box."));
    auto *done = new QPushButton(QStringLiteral("Start Using Quillmere"));
    done->setObjectName(QStringLiteral("startUsing"));
    QObject::connect(done, &QPushButton::clicked, &controller, &SetupWindowController::completeSetup,
                     Qt::QueuedConnection);
    layout->addWidget(done, 0, Qt::AlignRight);
}

} // namespace

SetupWindowController::SetupWindowController(SettingsFeature &settings, ModelsFeature &models,
                                             RecordingCoordinator &recordingCoordinator, const Platform &platform,
                                             std::function<void()> onRegisterHotkey, QObject *parent)
    : QObject(parent)
    , terminate([] { QCoreApplication::exit(0); }) // the wizard's own close refusal must not stop it
    , m_settings(settings)
    , m_models(models)
    , m_recordingCoordinator(recordingCoordinator)
    , m_platform(platform)
    , m_onRegisterHotkey(std::move(onRegisterHotkey))
{
}

namespace {
const Platform &noPlatform()
{
    static const Platform none;
    return none;
}
} // namespace

SetupWindowController::SetupWindowController(SettingsFeature &settings, ModelsFeature &models,
                                             RecordingCoordinator &recordingCoordinator,
                                             std::function<void()> onRegisterHotkey, QObject *parent)
    : SetupWindowController(settings, models, recordingCoordinator, noPlatform(), std::move(onRegisterHotkey),
                            parent)
{
}

SetupWindowController::~SetupWindowController()
{
    delete m_window.data();
}

QWidget *SetupWindowController::window() const
{
    return m_window;
}

void SetupWindowController::showWindow()
{
    if (m_window && m_window->isVisible()) {
        bringToFront(m_window);
        return;
    }
    m_state = std::make_unique<SetupState>(m_settings, m_models, m_platform);
    delete m_window.data();
    auto *window = new SetupWindow(*this);
    window->setWindowTitle(QStringLiteral("Quillmere Setup"));
    // Titled only: no close, minimise or resize control.
    window->setWindowFlags(Qt::Window | Qt::CustomizeWindowHint | Qt::WindowTitleHint);
    window->setFixedSize(kWidth, kHeight);
    buildSetupView(window, *this);
    m_window = window;
    showCentredInFront(window);
}

bool SetupWindowController::windowShouldClose()
{
    if (m_closingForCompletion)
        return true;
    QMessageBox alert(m_window);
    alert.setWindowTitle(QStringLiteral("Quillmere Setup"));
    alert.setIcon(QMessageBox::Warning);
    alert.setText(QStringLiteral("Setup Required"));
    alert.setInformativeText(
        QStringLiteral("Quillmere needs to be set up before you can use it. Do you want to quit?"));
    QPushButton *continueButton = alert.addButton(QStringLiteral("Continue Setup"), QMessageBox::RejectRole);
    QPushButton *quitButton = alert.addButton(QStringLiteral("Quit"), QMessageBox::DestructiveRole);
    alert.setDefaultButton(continueButton);
    alert.setEscapeButton(continueButton);
    alert.exec();
    if (alert.clickedButton() == quitButton && terminate)
        terminate();
    return false;
}

void SetupWindowController::windowWillClose()
{
    if (m_window)
        m_window->deleteLater();
    m_window = nullptr;
    m_state.reset();
}

void SetupWindowController::completeSetup()
{
    if (!m_window)
        return; // at most once per shown wizard
    m_closingForCompletion = true;
    m_window->close();
    m_closingForCompletion = false;
    windowWillClose();
    if (onSetupComplete)
        onSetupComplete();
}

} // namespace quillmere
