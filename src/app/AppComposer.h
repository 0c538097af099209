#pragma once
// The composition root: the platform (the desktop's facilities), the settings store, the
// models feature, the recording state and the recording coordinator (which owns the audio
// capture and the clipboard paster). The keychain stores into the platform's secrets.
#include "platform/Platform.h"

#include <functional>
#include <memory>

namespace quillmere {

class AudioCapture;
class ModelsFeature;
class Pasting;
class RecordingCoordinator;
class RecordingState;
class SecretStore;
class SettingsFeature;

class AppComposer final {
public:
    // How each part is made; the defaults are the application's own.
    struct Parts {
        std::function<Platform()> platform;
        std::function<std::unique_ptr<SettingsFeature>()> settings;
        std::function<std::unique_ptr<ModelsFeature>()> models;
        std::function<std::unique_ptr<AudioCapture>(const Platform &, SettingsFeature &)> audioCapture;
        std::function<std::unique_ptr<Pasting>(const Platform &)> paster;
        static Parts standard();
    };

    // Builds, in order, platform, settings, models, state, capture, paster, coordinator. Throws the
    // models feature's error; whatever was built is released again.
    AppComposer();
    explicit AppComposer(const Parts &parts);
    ~AppComposer();

    const Platform &platform() const { return m_platform; }
    SettingsFeature &settings() const { return *m_settings; }
    ModelsFeature &models() const { return *m_models; }
    RecordingState &recordingState() const { return *m_recordingState; }
    RecordingCoordinator &recordingCoordinator() const { return *m_recordingCoordinator; }

private:
    Platform m_platform;
    std::shared_ptr<SecretStore> m_previousSecrets;
    std::unique_ptr<SettingsFeature> m_settings;
    std::unique_ptr<ModelsFeature> m_models;
    std::unique_ptr<RecordingState> m_recordingState;
    std::unique_ptr<RecordingCoordinator> m_recordingCoordinator;
};

} // namespace quillmere
