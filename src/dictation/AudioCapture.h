#pragma once
// Microphone capture with an input level: one capture stream of the sound server, from the
// input device the settings name when the server lists it, else from the server's default
// input as it is at the start. The start returns at once; the stream may open afterwards
// (isOpen), or fail to (endedEarly). The pipeline and the windows' meters each hold their
// own instance, on the main thread.
#include "platform/AudioInput.h"

#include <QString>
#include <QCoro/QCoroTask>

#include <memory>
#include <vector>

namespace quillmere {

class SettingsFeature;

class AudioCapture {
public:
    // audio must outlive the capture; settings may be null (always the default input).
    AudioCapture(const AudioSystem &audio, const SettingsFeature *settings);
    virtual ~AudioCapture();
    AudioCapture(const AudioCapture &) = delete;
    AudioCapture &operator=(const AudioCapture &) = delete;

    // Starts capturing into an emptied buffer; throws AudioCaptureError when the input
    // cannot start at once. A start while capturing does nothing. Never waits for the
    // sound server.
    void startRecording();
    // Ends the recording and hands over its samples; empty when not capturing. A recording
    // whose input went away (the sound server stopped) keeps what arrived before, and says
    // why in the interruption. May wait for a server that does not answer: the main thread
    // uses finishRecording.
    CapturedAudio stopRecording();
    // stopRecording on a worker thread; the capture is idle at once and may start again
    // while the last recording is being finished.
    QCoro::Task<CapturedAudio> finishRecording();
    // Ends the recording and drops its samples, without waiting for anything.
    void discardRecording();
    // The input is open: what it hears from now on is kept.
    bool isOpen() const;
    // The input has been open since the start (it may have ended since).
    bool hasBeenOpen() const;
    // Why the recording ended before its stop (it could not open, its input went away);
    // empty while it runs or opens, and when idle.
    QString endedEarly() const;
    // Input level of the last delivered block, 0 to 1; readable from any thread.
    float currentLevel() const;
    // Samples received since the start, those the stop has still to hand over included;
    // readable from any thread.
    size_t receivedSamples() const;
    bool isRecording() const;

    // The sound server's devices with input channels, in its order. Waits for the server.
    std::vector<AudioInputDevice> listInputDevices() const;
    // The device a start records from now: the stored one when listed, else "" (default).
    // Waits for the server.
    QString deviceForRecording() const;

    // min(rms x 5, 1) over the samples.
    static float levelOf(const float *samples, size_t count) { return inputLevel(samples, count); }

private:
    const AudioSystem &m_audio;
    const SettingsFeature *m_settings;
    std::unique_ptr<AudioInput> m_input;  // made on first use
};

} // namespace quillmere
