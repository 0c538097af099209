#pragma once
// The wizard's microphone step. Linux asks no per-application permission: the microphone
// counts as granted while the sound server offers a default input, and "Grant Microphone
// Access" asks the sound server again. Once granted, the user picks the input device stored
// in the settings (ids are the sound server's device names). The sound server is asked off
// the main thread, and asked again every serverWatchInterval while the microphone is
// missing, so that a server or a microphone that comes back is picked up. Main thread only.
#include "platform/AudioInput.h"

#include <QWidget>
#include <QCoro/QCoroTask>

#include <chrono>
#include <optional>
#include <vector>

class QComboBox;
class QVBoxLayout;

namespace quillmere {

class Desktop;
class SettingsFeature;
class SetupState;

class MicrophoneStepView : public QWidget {
    Q_OBJECT
public:
    enum class PermissionStatus { notDetermined, denied, authorized };
    static constexpr std::chrono::milliseconds serverWatchInterval{1000};

    // audio and desktop may be null (no input, no sound settings); they must outlive the view.
    MicrophoneStepView(SetupState &state, SettingsFeature &settings, const AudioSystem *audio, Desktop *desktop,
                       QWidget *parent = nullptr);

    PermissionStatus permissionStatus() const { return m_permissionStatus; }
    const std::vector<AudioInputDevice> &availableDevices() const { return m_availableDevices; }
    const QString &selectedDeviceID() const { return m_selectedDeviceID; }
    // What the sound server last said of the default input; none before its first answer.
    std::optional<DefaultInputState> serverState() const { return m_serverState; }
    bool isAsking() const { return m_asking; }

    // The grant button's action: the answer arrives on the main queue.
    void requestMicrophoneAccess();
    void openMicrophoneSettings();

protected:
    void showEvent(QShowEvent *event) override;
    void hideEvent(QHideEvent *event) override;

private:
    struct ServerAnswer {
        DefaultInputState state = DefaultInputState::noServer;
        std::vector<AudioInputDevice> devices;
    };
    // Asks the sound server on a worker (one question at a time) and takes in the answer;
    // after the grant button, the requirements are refreshed too.
    QCoro::Task<> ask(bool granting);
    void refreshStatus();
    void handleAccessResult(const ServerAnswer &answer, bool granting);
    void deviceSelectionChanged(const QString &id);
    void redraw();

    SetupState &m_state;
    SettingsFeature &m_settings;
    const AudioSystem *m_audio;
    Desktop *m_desktop;
    PermissionStatus m_permissionStatus = PermissionStatus::notDetermined;
    std::optional<DefaultInputState> m_serverState;
    bool m_asking = false;
    // The step is on screen and its picker has not come up yet (the devices are asked on a
    // worker): the picker takes the focus when it comes.
    bool m_pickerFocusPending = false;
    bool m_grantAsked = false;  // the grant button was pressed while a question was under way
    std::vector<AudioInputDevice> m_availableDevices;
    QString m_selectedDeviceID;
    QVBoxLayout *m_section = nullptr;
};

} // namespace quillmere
