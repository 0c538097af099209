#include "app/AppComposer.h"

#include "configuration/SettingsFeature.h"
#include "dictation/AccessibilityPaster.h"
#include "dictation/AudioCapture.h"
#include "dictation/RecordingCoordinator.h"
#include "dictation/RecordingState.h"
#include "models/ModelsFeature.h"
#include "configuration/KeychainStore.h"
#include "platform/Clipboard.h"
#include "platform/Keystrokes.h"
#include "platform/UserDefaults.h"
#include "platform/x11/LinuxPlatform.h"

namespace quillmere {

AppComposer::Parts AppComposer::Parts::standard()
{
    Parts parts;
    parts.platform = [] { return linuxPlatform(); };
    parts.settings = [] { return std::make_unique<SettingsFeature>(UserDefaults::standard()); };
    parts.models = [] { return std::make_unique<ModelsFeature>(); };
    parts.audioCapture = [](const Platform &platform, SettingsFeature &settings) {
        return std::make_unique<AudioCapture>(*platform.audio, &settings);
    };
    parts.paster = [](const Platform &platform) -> std::unique_ptr<Pasting> {
        return std::make_unique<AccessibilityPaster>(platform.makeClipboard(), platform.makeKeystrokeSender());
    };
    return parts;
}

AppComposer::AppComposer() : AppComposer(Parts::standard()) {}

AppComposer::AppComposer(const Parts &parts) : m_platform(parts.platform())
{
    if (m_platform.secrets)
        m_previousSecrets = KeychainStore::setBackend(m_platform.secrets);
    m_settings = parts.settings();
    m_models = parts.models();
    m_recordingState = std::make_unique<RecordingState>();
    std::unique_ptr<AudioCapture> capture = parts.audioCapture(m_platform, *m_settings);
    std::unique_ptr<Pasting> paster = parts.paster(m_platform);
    m_recordingCoordinator = std::make_unique<RecordingCoordinator>(*m_recordingState, std::move(capture),
                                                                    std::move(paster), *m_models, *m_settings);
}

AppComposer::~AppComposer()
{
    // Users first: the coordinator holds references to the other three.
    m_recordingCoordinator.reset();
    m_recordingState.reset();
    m_models.reset();
    m_settings.reset();
    if (m_platform.secrets)
        KeychainStore::setBackend(m_previousSecrets);
}

} // namespace quillmere
