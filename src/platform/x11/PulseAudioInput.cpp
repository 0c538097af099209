#include "platform/x11/PulseAudioInput.h"

#include "platform/Log.h"
#include "platform/x11/PulseCaptureStream.h"
#include "platform/x11/PulseSourceQueries.h"

#include <mutex>
#include <optional>
#include <thread>

namespace quillmere::pulse {

// One recording of a PulseAudioInput, shared with the thread that opens its stream.
struct Recording {
    CaptureBuffer buffer;
    std::mutex lock;  // guards the three below
    std::unique_ptr<CaptureStream> stream;  // once open
    bool opening = true;
    bool abandoned = false;  // stopped or dropped while opening: the opener ends the stream

    // Opens the stream on a thread of its own (detached: it holds the recording).
    static void open(const std::shared_ptr<Recording> &recording, QByteArray sourceName)
    {
        std::thread([recording, sourceName = std::move(sourceName)] {
            std::unique_ptr<CaptureStream> stream;
            QString failure;
            try {
                stream = std::make_unique<CaptureStream>(sourceName, recording->buffer);
            } catch (const AudioCaptureError &error) {
                failure = error.message();
            } catch (const std::exception &error) {
                failure = QString::fromUtf8(error.what());
            }
            std::unique_lock guard(recording->lock);
            recording->opening = false;
            if (recording->abandoned) {
                guard.unlock();
                return;  // the stream ends here
            }
            if (stream)
                recording->stream = std::move(stream);
            else
                recording->buffer.end(failure);
        }).detach();
    }

    // Takes the stream for the stop or the drop; none while it opens (the opener then ends it).
    std::unique_ptr<CaptureStream> take(bool *wasOpening)
    {
        std::lock_guard guard(lock);
        *wasOpening = opening;
        abandoned = true;
        return std::move(stream);
    }
};

namespace {

std::optional<double> defaultRate()
{
    ServerConnection server;
    if (!server.ready())
        return std::nullopt;
    Locked lock(server);
    const std::optional<SourceInfo> source = defaultSource(server);
    if (!source || source->monitor)
        return std::nullopt;
    return double(source->spec.rate);
}

} // namespace

PulseAudioInput::~PulseAudioInput()
{
    // Dropped without a stop: the samples go, nothing waits for the server.
    if (m_recording) {
        bool opening = false;
        m_recording->take(&opening);
    }
}

void PulseAudioInput::start(const QString &deviceId)
{
    if (m_recording)
        return;
    m_recording = std::make_shared<Recording>();
    Recording::open(m_recording, deviceId.toUtf8());
}

CapturedAudio PulseAudioInput::stop()
{
    CapturedAudio result;
    if (!m_recording) {
        result.sampleRate = defaultRate().value_or(m_lastRate);
        return result;
    }
    const std::shared_ptr<Recording> recording = std::exchange(m_recording, nullptr);
    bool opening = false;
    std::unique_ptr<CaptureStream> stream = recording->take(&opening);
    result.sampleRate = m_lastRate;
    if (stream) {
        result.interruption = stream->finish();
        result.sampleRate = stream->sampleRate();
        stream.reset();
    } else {
        result.interruption = opening ? QStringLiteral("The sound server did not open the input in time")
                                      : recording->buffer.endedEarly();
    }
    {
        std::lock_guard guard(recording->buffer.lock);
        result.samples.swap(recording->buffer.samples);
    }
    m_lastRate = result.sampleRate;
    if (!result.interruption.isEmpty())
        logLine(QStringLiteral("Audio capture ended early: %1 (%2 samples kept)")
                    .arg(result.interruption)
                    .arg(result.samples.size()));
    return result;
}

float PulseAudioInput::currentLevel() const
{
    return m_recording ? m_recording->buffer.level.load(std::memory_order_relaxed) : 0.0f;
}

size_t PulseAudioInput::receivedFrames() const
{
    return m_recording ? m_recording->buffer.received.load(std::memory_order_relaxed) : 0;
}

bool PulseAudioInput::isOpen() const
{
    return m_recording && m_recording->buffer.open.load(std::memory_order_relaxed);
}

bool PulseAudioInput::hasBeenOpen() const
{
    return m_recording && m_recording->buffer.opened.load(std::memory_order_relaxed);
}

QString PulseAudioInput::endedEarly() const
{
    return m_recording ? m_recording->buffer.endedEarly() : QString();
}

} // namespace quillmere::pulse
