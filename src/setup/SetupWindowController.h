#pragma once
// Controller of the setup wizard's window: builds it on demand, refuses to let it close
// unless the user quits, and hands control back through two callbacks. Main thread only.
#include "setup/SetupState.h"
#include "setup/VendorEndpoints.h"

#include <QObject>
#include <QPointer>

#include <functional>
#include <memory>

class QWidget;

namespace quillmere {

class ModelsFeature;
class RecordingCoordinator;
class SettingsFeature;
struct Platform;
class SetupWindow;

class SetupWindowController : public QObject {
    Q_OBJECT
public:
    static constexpr int kWidth = 500;
    // Taller than the 520 the layout was drawn for: the desktop's text styles need the room
    // on the speech, correction and shortcut steps.
    static constexpr int kHeight = 600;

    // Creates no window. The platform answers the requirement checks and serves the steps;
    // it must outlive the controller.
    SetupWindowController(SettingsFeature &settings, ModelsFeature &models,
                          RecordingCoordinator &recordingCoordinator, const Platform &platform,
                          std::function<void()> onRegisterHotkey, QObject *parent = nullptr);
    ~SetupWindowController() override;

    // Brings the open window forward, or builds a new state and window and shows them.
    // knownKeys: API keys the caller has read already (the new state reads the others).
    void showWindow(SetupState::StoredKeys knownKeys = {});

    // Run by "Start Using Quillmere": closes the window, drops it and the state, then calls
    // onSetupComplete (once per shown wizard).
    void finishSetup();
    void completeSetup();

    // Where the wizard's remote steps list models (tests point them at loopback servers; the
    // application starts from VendorEndpoints::fromEnvironment()).
    void setVendorEndpoints(VendorEndpoints endpoints) { m_endpoints = std::move(endpoints); }

    QWidget *window() const;
    SetupState *state() const { return m_state.get(); }
    SettingsFeature &settings() const { return m_settings; }
    ModelsFeature &models() const { return m_models; }
    RecordingCoordinator &recordingCoordinator() const { return m_recordingCoordinator; }
    const Platform &platform() const { return m_platform; }
    const std::function<void()> &onRegisterHotkey() const { return m_onRegisterHotkey; }

    std::function<void()> onSetupComplete;
    // What "Quit" in the close alert does; tests replace it.
    std::function<void()> terminate;

private:
    friend class SetupWindow;
    // The window's close request: the "Setup Required" alert. Returns whether it may close.
    bool windowShouldClose();
    void windowWillClose();

    SettingsFeature &m_settings;
    ModelsFeature &m_models;
    RecordingCoordinator &m_recordingCoordinator;
    const Platform &m_platform;
    const std::function<void()> m_onRegisterHotkey;
    QPointer<SetupWindow> m_window;
    std::unique_ptr<SetupState> m_state;
    bool m_closingForCompletion = false;
    VendorEndpoints m_endpoints = VendorEndpoints::fromEnvironment();
};

} // namespace quillmere
