#pragma once
// Start-up: composes the long-lived objects, creates the tray controller and the hotkey
// watcher, then, once the active models have loaded, either listens for the hotkey or shows
// the setup wizard. Main thread only.
#include "setup/SetupState.h"

#include <QObject>
#include <QString>
#include <QCoro/QCoroTask>

#include <functional>
#include <memory>

namespace quillmere {

class AppComposer;
class HotkeyManager;
class KeyEventSource;
class MenuBarController;
class ModelRepositoryBase;
class SettingsWindowController;
class SetupWindowController;
class StatusFeedback;

class AppDelegate : public QObject {
    Q_OBJECT
public:
    // What the launch reaches of the platform; the defaults are the real ones.
    struct Environment {
        std::function<std::unique_ptr<AppComposer>()> makeComposer;
        // The X session offers XInput 2.2 and XTest (stands in for Accessibility trust);
        // empty: the composed platform's answer.
        std::function<bool()> accessibilityTrusted;
        // A default input device exists (stands in for the microphone permission); empty:
        // the composed platform's answer.
        std::function<bool()> microphoneAuthorized;
        // The hotkey watcher's key source; empty: the composed platform's.
        std::function<std::unique_ptr<KeyEventSource>()> makeKeySource;
        // A composition that failed: the message goes to standard error and the process ends.
        std::function<void(const QString &message)> fatal;
        static Environment standard();
    };

    explicit AppDelegate(Environment environment = Environment::standard(), QObject *parent = nullptr);
    ~AppDelegate() override;

    // Called once the application object runs its loop.
    void applicationDidFinishLaunching();
    // Builds and shows the setup wizard; knownKeys: the API keys start-up has read already.
    void showSetup(const SetupState::StoredKeys &knownKeys = {});
    // The menu's "Settings...": the Settings window, and the wizard again while it is open.
    void openSettingsFromMenu();
    // The wizard's callbacks (they hold the delegate weakly).
    std::function<void()> registerHotkeyFromSetup();
    std::function<void()> completeSetup();

    AppComposer *composer() const { return m_composer.get(); }
    MenuBarController *menuBarController() const { return m_menuBarController.get(); }
    SettingsWindowController *settingsController() const { return m_settingsController.get(); }
    HotkeyManager *hotkeyManager() const { return m_hotkeyManager.get(); }
    SetupWindowController *setupController() const { return m_setupController.get(); }

signals:
    // The launch task has decided (hotkey registered or wizard shown).
    void launchFinished();

private:
    // One log line per failed download or load of the repository, with its message.
    void logModelFailures(ModelRepositoryBase &repository);
    QCoro::Task<> launchTask();

    Environment m_environment;
    std::unique_ptr<AppComposer> m_composer;
    std::unique_ptr<SettingsWindowController> m_settingsController;
    std::unique_ptr<MenuBarController> m_menuBarController;
    std::unique_ptr<StatusFeedback> m_feedback;
    std::unique_ptr<HotkeyManager> m_hotkeyManager;
    std::unique_ptr<SetupWindowController> m_setupController;
};

} // namespace quillmere
