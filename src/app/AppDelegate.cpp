#include "app/AppDelegate.h"

#include "app/AppComposer.h"
#include "app/InputAccessAlert.h"
#include "configuration/SettingsFeature.h"
#include "dictation/HotkeyManager.h"
#include "dictation/RecordingCoordinator.h"
#include "models/ModelsFeature.h"
#include "platform/AppError.h"
#include "platform/AudioInput.h"
#include "platform/Desktop.h"
#include "platform/KeyEventSource.h"
#include "platform/Log.h"
#include "platform/Worker.h"
#include "settings/PlaybackFile.h"
#include "settings/SettingsWindowController.h"
#include "setup/SetupState.h"
#include "setup/SetupWindowController.h"
#include "statusui/MenuBarController.h"
#include "statusui/StatusFeedback.h"
#include "ui/HotkeyRecorder.h"

#include <QCoreApplication>
#include <QPointer>

#include <cstdio>
#include <cstdlib>

namespace quillmere {

AppDelegate::Environment AppDelegate::Environment::standard()
{
    Environment e;
    e.makeComposer = [] { return std::make_unique<AppComposer>(); };
    e.fatal = [](const QString &message) {
        std::fprintf(stderr, "%s\n", message.toUtf8().constData());
        std::fflush(stderr);
        std::exit(EXIT_FAILURE);
    };
    return e;
}

AppDelegate::AppDelegate(Environment environment, QObject *parent)
    : QObject(parent), m_environment(std::move(environment))
{
    // Connected before the composition, so called before the paster's part of the quit, which
    // hands on what the dictation under way leaves on the clipboard.
    if (QCoreApplication *app = QCoreApplication::instance())
        connect(app, &QCoreApplication::aboutToQuit, this, [this] {
            if (m_composer)
                m_composer->recordingCoordinator().finishAtQuit();
        });
}

AppDelegate::~AppDelegate()
{
    // Reverse order of building: the watcher uses the feedback, which uses the controller.
    m_setupController.reset();
    m_hotkeyManager.reset();
    m_feedback.reset();
    m_menuBarController.reset();
    m_composer.reset();
}

void AppDelegate::logModelFailures(ModelRepositoryBase &repository)
{
    connect(&repository, &ModelRepositoryBase::downloadStateChanged, this, [&repository] {
        if (const ModelDownloadState &state = repository.downloadState(); state.isFailed())
            logLine(QStringLiteral("[Models] ") + loggedText(state.message()));
    });
    connect(&repository, &ModelRepositoryBase::loadingStateChanged, this, [&repository] {
        if (const ModelLoadingState &state = repository.loadingState(); state.isFailed())
            logLine(QStringLiteral("[Models] Could not load %1: %2")
                        .arg(loggedText(state.modelId()), loggedText(state.message())));
    });
}

void AppDelegate::applicationDidFinishLaunching()
{
    // Diagnostics recordings of a run that quit while playing them.
    removeStalePlaybackFiles();
    try {
        m_composer = m_environment.makeComposer();
    } catch (const std::exception &error) {
        m_environment.fatal(QStringLiteral("Failed to initialize app: ") + errorDescription(error));
        return;
    }
    logModelFailures(m_composer->models().transcription());
    logModelFailures(m_composer->models().correction());
    m_settingsController = std::make_unique<SettingsWindowController>(m_composer->settings(), m_composer->models(),
                                                                      m_composer->platform());
    m_menuBarController = std::make_unique<MenuBarController>(m_composer->settings(), [this] { openSettingsFromMenu(); });
    m_feedback = std::make_unique<StatusFeedback>(m_menuBarController.get());
    const Platform &platform = m_composer->platform();
    if (!m_environment.accessibilityTrusted)
        m_environment.accessibilityTrusted = [&platform] { return platform.desktop->inputAccessAvailable(); };
    if (!m_environment.microphoneAuthorized)
        // Asked on a worker that a quit may leave running past the platform: it holds the audio.
        m_environment.microphoneAuthorized = [audio = platform.audio] { return audio->defaultInputAvailable(); };
    std::unique_ptr<KeyEventSource> keySource =
        m_environment.makeKeySource ? m_environment.makeKeySource() : platform.makeKeyEventSource();
    // No desktop has a page that grants input access: the alert says what to check.
    m_hotkeyManager = std::make_unique<HotkeyManager>(
        m_composer->recordingCoordinator(), m_composer->settings(), m_feedback.get(), std::move(keySource),
        [&platform] { showInputAccessAlert(platform.desktop->inputAccessProblem()); });
    // A hotkey recorder waiting for a key gets the hotkey's press to itself.
    HotkeyRecorderHold &recorders = HotkeyRecorderHold::instance();
    m_hotkeyManager->setSuspended(recorders.isHeld());
    connect(&recorders, &HotkeyRecorderHold::heldChanged, m_hotkeyManager.get(), &HotkeyManager::setSuspended);
    // Runs on by itself; nobody keeps or cancels it.
    launchTask();
}

QCoro::Task<> AppDelegate::launchTask()
{
    QPointer<AppDelegate> self(this);
    m_menuBarController->setState(MenuBarController::loadingModels);
    // Awaited tasks are named: GCC 12 mishandles temporaries inside co_await expressions.
    auto loading = m_composer->models().loadActiveModels();
    co_await loading;
    if (!self)
        co_return;
    m_menuBarController->setState(MenuBarController::idle);

    // Every requirement is evaluated every time, in this order. A remote speech provider's
    // key is read on the keychain's worker thread: a keyring waiting on its unlock prompt
    // holds up only this decision.
    const bool trusted = m_environment.accessibilityTrusted();
    // A sound server that does not answer holds a worker, not the tray and the key watch.
    auto asking = runInWorker(m_environment.microphoneAuthorized);
    const bool microphone = co_await asking;
    if (!self)
        co_return;
    auto reading = SetupState::readSpeechKeyReporting(m_composer->settings());
    const SetupState::SpeechKeyReading read = co_await reading;
    if (!self)
        co_return;
    const SettingsFeature &settings = m_composer->settings();
    bool speech = SetupState::isASRConfigured(settings, m_composer->models(), read.keys);
    // A keyring that failed or did not answer sends no configured user to the wizard: the key
    // counts as stored, a dictation reads it again, and the trouble is said.
    if (read.keyringTrouble) {
        if (const std::optional<QString> account = SetupState::speechKeyAccount(settings))
            speech = SetupState::isASRConfigured(settings, m_composer->models(), {{*account, true}});
        const QString said = QStringLiteral("The speech provider's API key could not be read: ") + *read.keyringTrouble;
        logLine(QStringLiteral("[Keyring] ") + loggedText(said));
        m_feedback->notify(said);
    }
    const SetupState::StoredKeys &keys = read.keys;
    const bool hotkey = m_composer->settings().hotkeyKeyCode() >= 0;
    if (trusted && microphone && speech && hotkey)
        m_hotkeyManager->registerHotkey();
    else
        showSetup(keys);
    emit launchFinished();
}

void AppDelegate::openSettingsFromMenu()
{
    // The menu is the way back to every window: a wizard the user minimised comes back too.
    if (m_setupController && m_setupController->window())
        m_setupController->showWindow();
    m_settingsController->showWindow();
}

void AppDelegate::showSetup(const SetupState::StoredKeys &knownKeys)
{
    m_setupController = std::make_unique<SetupWindowController>(
        m_composer->settings(), m_composer->models(), m_composer->recordingCoordinator(), m_composer->platform(),
        registerHotkeyFromSetup());
    m_setupController->onSetupComplete = completeSetup();
    m_setupController->showWindow(knownKeys);
}

std::function<void()> AppDelegate::registerHotkeyFromSetup()
{
    QPointer<AppDelegate> self(this);
    return [self] {
        if (self && self->m_hotkeyManager)
            self->m_hotkeyManager->registerHotkey();
    };
}

std::function<void()> AppDelegate::completeSetup()
{
    QPointer<AppDelegate> self(this);
    return [self] {
        if (!self)
            return;
        // The wizard calls this from its own controller: release it once the call is done.
        if (SetupWindowController *controller = self->m_setupController.release())
            controller->deleteLater();
        if (self->m_hotkeyManager)
            self->m_hotkeyManager->registerHotkey();
    };
}

} // namespace quillmere
