#pragma once
// The sound server's input devices and a capture stream from one of them.
#include "platform/AppError.h"

#include <QString>

#include <memory>
#include <optional>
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
    // Starts capturing from the device (empty id, or one the server does not list: the
    // sound server's default input as it is now) into an emptied buffer; throws
    // AudioCaptureError when the input cannot start. An implementation that opens the input
    // in the background returns at once and tells a later failure through endedEarly(). A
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
    // Whether the input is open: what it hears from now on is kept. An implementation may
    // open it after start() returned; until then, and after it ended, false.
    virtual bool isOpen() const { return isCapturing(); }
    // Whether the input has been open since the start (it may have ended since).
    virtual bool hasBeenOpen() const { return isCapturing(); }
    // Why the capture ended before its stop (it could not open, or its input went away);
    // empty while it runs or opens. Readable from any thread.
    virtual QString endedEarly() const { return {}; }
};

// What the sound server says of the default input.
enum class DefaultInputState {
    available,    // a default input device is there
    noInput,      // the server runs but offers no input device
    noServer,     // no sound server runs
    notAnswering, // a server is there but does not answer (stopped, wedged)
};

// The queries may wait a few seconds for a server that does not answer: the main thread
// asks them through a worker, which holds the system (shared_from_this: it is owned by a
// shared_ptr, Platform::audio) for as long as it asks, also past a quit.
class AudioSystem : public std::enable_shared_from_this<AudioSystem> {
public:
    virtual ~AudioSystem() = default;
    // Every device with input channels, in the sound server's order; empty when the server
    // cannot be asked.
    virtual std::vector<AudioInputDevice> inputDevices() const = 0;
    // Whether the sound server offers a default input device.
    virtual bool defaultInputAvailable() const = 0;
    // The same, with the reason when there is none.
    virtual DefaultInputState defaultInputState() const
    {
        return defaultInputAvailable() ? DefaultInputState::available : DefaultInputState::noInput;
    }
    // The answer of the last of these two queries, without asking; none before the first.
    virtual std::optional<DefaultInputState> lastDefaultInputState() const { return std::nullopt; }
    // Whether the queries may wait for a server (then the main thread asks through a worker).
    virtual bool queriesMayWait() const { return false; }
    // A new capture stream, not capturing yet.
    virtual std::unique_ptr<AudioInput> makeInput() const = 0;
};

} // namespace quillmere
