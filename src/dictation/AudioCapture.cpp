#include "dictation/AudioCapture.h"

#include "configuration/SettingsFeature.h"
#include "platform/Worker.h"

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
    // A stored device the server does not list records the default input: the start asks
    // the server nothing on this thread.
    m_input->start(m_settings ? m_settings->selectedDeviceID() : QString());
}

CapturedAudio AudioCapture::stopRecording()
{
    if (!m_input)
        m_input = m_audio.makeInput();
    return m_input->stop();
}

QCoro::Task<CapturedAudio> AudioCapture::finishRecording()
{
    if (!m_input)
        m_input = m_audio.makeInput();
    std::shared_ptr<AudioInput> input(std::move(m_input));
    auto finishing = runInWorker([input] { return input->stop(); });
    co_return co_await finishing;
}

void AudioCapture::discardRecording()
{
    m_input.reset();
}

bool AudioCapture::isOpen() const
{
    return m_input && m_input->isOpen();
}

bool AudioCapture::hasBeenOpen() const
{
    return m_input && m_input->hasBeenOpen();
}

QString AudioCapture::endedEarly() const
{
    return m_input ? m_input->endedEarly() : QString();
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
