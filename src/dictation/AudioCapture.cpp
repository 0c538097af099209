#include "dictation/AudioCapture.h"

#include "configuration/SettingsFeature.h"

namespace quillmere {

AudioCapture::AudioCapture(const AudioSystem &audio, const SettingsFeature *settings)
    : m_audio(audio), m_settings(settings)
{
}

AudioCapture::~AudioCapture() = default;

QString AudioCapture::deviceForRecording() const
{
    if (!m_settings)
        return {};
    const QString stored = m_settings->selectedDeviceID();
    if (stored.isEmpty())
        return {};
    for (const AudioInputDevice &device : m_audio.inputDevices()) {
        if (device.id == stored)
            return stored;
    }
    return {};
}

void AudioCapture::startRecording()
{
    if (!m_input)
        m_input = m_audio.makeInput();
    if (m_input->isCapturing())
        return;
    m_input->start(deviceForRecording());
}

CapturedAudio AudioCapture::stopRecording()
{
    if (!m_input)
        m_input = m_audio.makeInput();
    return m_input->stop();
}

float AudioCapture::currentLevel() const
{
    return m_input ? m_input->currentLevel() : 0.0f;
}

size_t AudioCapture::receivedSamples() const
{
    return m_input ? m_input->receivedFrames() : 0;
}

bool AudioCapture::isRecording() const
{
    return m_input && m_input->isCapturing();
}

std::vector<AudioInputDevice> AudioCapture::listInputDevices() const
{
    return m_audio.inputDevices();
}

} // namespace quillmere
