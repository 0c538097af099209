#pragma once
// The sound server's input devices and a capture stream from one of them.
#include "platform/AppError.h"

#include <QString>

#include <memory>
#include <vector>

namespace quillmere {

struct CapturedAudio {
    std::vector<float> samples;  // channel 0, at sampleRate
    double sampleRate = 0;       // Hz
    // Why the capture ended before its stop ("The sound server went away"); empty when it
    // ran until the stop. The samples are those that arrived before the end.
    QString interruption{};
};

struct AudioInputDevice {
    QString id;    // the sound server's device name
    QString name;  // its description, for people
};

// The input could not be opened or started; message() is the sound system's reason.
class AudioCaptureError : public AppError {
public:
    explicit AudioCaptureError(QString message) : m_message(std::move(message)) {}
    QString message() const override { return m_message; }
    QString caseDescription() const override;

private:
    QString m_message;
};

// min(rms x 5, 1) over the samples; 0 for none.
float inputLevel(const float *samples, size_t count);

// One capture stream. Samples arrive on an audio thread of the implementation and are kept
// until stop(); the level and the count of received frames are readable from any thread.
// An input that goes away during a capture (the sound server stopped) ends it: what arrived
// is kept for stop(), which names the reason in the result's interruption.
class AudioInput {
public:
    virtual ~AudioInput() = default;
    // Starts capturing from the device (empty id: the sound server's default input as it is
    // now) into an emptied buffer; throws AudioCaptureError when the input cannot start. A
    // start while capturing does nothing.
    virtual void start(const QString &deviceId) = 0;
    // Ends the capture and hands over its samples; when not capturing, no samples and the
    // rate of the default input (or of the last capture).
    virtual CapturedAudio stop() = 0;
    virtual bool isCapturing() const = 0;
    // min(rms x 5, 1) of the last delivered block, 0 before the first and after a stop or
    // an interruption.
    virtual float currentLevel() const = 0;
    // Frames received since the start, those of a block still being filled included; 0
    // after a stop.
    virtual size_t receivedFrames() const = 0;
};

class AudioSystem {
public:
    virtual ~AudioSystem() = default;
    // Every device with input channels, in the sound server's order; empty when the server
    // cannot be asked.
    virtual std::vector<AudioInputDevice> inputDevices() const = 0;
    // Whether the sound server offers a default input device.
    virtual bool defaultInputAvailable() const = 0;
    // A new capture stream, not capturing yet.
    virtual std::unique_ptr<AudioInput> makeInput() const = 0;
};

} // namespace quillmere
