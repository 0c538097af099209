#pragma once
// A capture of the sound server: each start opens its stream on a thread of its own and
// returns at once, so a server that does not answer holds only that thread; the stop waits
// at most a few seconds for it (the main thread runs no stop: AudioCapture::finishRecording).
#include "platform/AudioInput.h"

#include <memory>

namespace quillmere::pulse {

struct Recording;

class PulseAudioInput final : public AudioInput {
public:
    ~PulseAudioInput() override;

    void start(const QString &deviceId) override;
    CapturedAudio stop() override;
    bool isCapturing() const override { return m_recording != nullptr; }
    float currentLevel() const override;
    size_t receivedFrames() const override;
    bool isOpen() const override;
    bool hasBeenOpen() const override;
    QString endedEarly() const override;

private:
    std::shared_ptr<Recording> m_recording;  // while capturing
    double m_lastRate = 0;
};

} // namespace quillmere::pulse
