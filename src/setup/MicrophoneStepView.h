#pragma once
// The wizard's microphone step. Linux asks no per-application permission: the microphone
// counts as granted while the sound server offers a default input, and "Grant Microphone
// Access" asks the sound server again. Once granted, the user picks the input device stored
// in the settings (ids are the sound server's device names). Main thread only.
#include "platform/AudioInput.h"

#include <QWidget>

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

    // audio and desktop may be null (no input, no sound settings); they must outlive the view.
    MicrophoneStepView(SetupState &state, SettingsFeature &settings, const AudioSystem *audio, Desktop *desktop,
                       QWidget *parent = nullptr);

    PermissionStatus permissionStatus() const { return m_permissionStatus; }
    const std::vector<AudioInputDevice> &availableDevices() const { return m_availableDevices; }
    const QString &selectedDeviceID() const { return m_selectedDeviceID; }

    // The grant button's action: the answer arrives on the main queue.
    void requestMicrophoneAccess();
    void openMicrophoneSettings();

private:
    PermissionStatus readStatus() const;
    std::vector<AudioInputDevice> listDevices() const;
    void refreshStatus();
    void handleAccessResult(bool granted);
    void deviceSelectionChanged(const QString &id);
    void redraw();

    SetupState &m_state;
    SettingsFeature &m_settings;
    const AudioSystem *m_audio;
    Desktop *m_desktop;
    PermissionStatus m_permissionStatus = PermissionStatus::notDetermined;
    std::vector<AudioInputDevice> m_availableDevices;
    QString m_selectedDeviceID;
    QVBoxLayout *m_section = nullptr;
};

} // namespace quillmere
