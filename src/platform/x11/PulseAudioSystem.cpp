#include "platform/x11/PulseAudioSystem.h"

#include "platform/Log.h"

#include <pulse/pulseaudio.h>

#include <QByteArray>

#include <algorithm>
#include <atomic>
#include <cstring>
#include <functional>
#include <mutex>
#include <optional>
#include <thread>

namespace quillmere {

namespace {

// Sound-server fragments of about 20 ms keep the start and the tail of a recording short.
constexpr unsigned fragmentMs = 20;
// How long a start, a stop or a query waits in all for a server that does not answer.
constexpr pa_usec_t answerTimeout = 5 * PA_USEC_PER_SEC;

QString serverUnavailable() { return QStringLiteral("The sound server is not available"); }
QString serverSilent() { return QStringLiteral("The sound server does not answer"); }
QString noInputDevice() { return QStringLiteral("No audio input device is available"); }
QString serverGone() { return QStringLiteral("The sound server went away"); }

struct SourceInfo {
    QByteArray name;
    QString description;
    pa_sample_spec spec{};
    pa_channel_map channels{};
    bool monitor = false;  // a sink's monitor, not an input of its own
};

SourceInfo sourceInfo(const pa_source_info &info)
{
    SourceInfo source;
    source.name = QByteArray(info.name ? info.name : "");
    source.description = QString::fromUtf8(info.description ? info.description : "");
    source.spec = info.sample_spec;
    source.channels = info.channel_map;
    source.monitor = info.monitor_of_sink != PA_INVALID_INDEX;
    return source;
}

// A connection to the sound server with a main loop on a thread of its own. The loop's
// lock (Locked) guards the context and everything its callbacks touch; the callbacks run on
// the loop's thread with the lock held. ready() says whether the connection came up. Every
// wait shares one deadline, answerTimeout from the construction or the last startClock().
// The connection never starts a server of its own.
class ServerConnection {
public:
    ServerConnection()
    {
        startClock();
        m_loop = pa_threaded_mainloop_new();
        if (!m_loop)
            return;
        pa_threaded_mainloop_set_name(m_loop, "audio capture");
        m_context = pa_context_new(pa_threaded_mainloop_get_api(m_loop), "Quillmere");
        if (!m_context)
            return;
        pa_context_set_state_callback(
            m_context,
            [](pa_context *context, void *self) {
                auto *connection = static_cast<ServerConnection *>(self);
                if (!PA_CONTEXT_IS_GOOD(pa_context_get_state(context)) && connection->m_lost)
                    connection->m_lost();
                wake(self);
            },
            this);
        if (pa_threaded_mainloop_start(m_loop) < 0)
            return;
        m_running = true;
        pa_threaded_mainloop_lock(m_loop);
        if (pa_context_connect(m_context, nullptr, PA_CONTEXT_NOAUTOSPAWN, nullptr) >= 0) {
            m_answered = waitFor([this] {
                const pa_context_state_t state = pa_context_get_state(m_context);
                return state == PA_CONTEXT_READY || !PA_CONTEXT_IS_GOOD(state);
            });
            m_ready = pa_context_get_state(m_context) == PA_CONTEXT_READY;
        }
        pa_threaded_mainloop_unlock(m_loop);
    }

    ~ServerConnection()
    {
        if (m_running) {
            pa_threaded_mainloop_lock(m_loop);
            pa_context_set_state_callback(m_context, nullptr, nullptr);
            pa_context_disconnect(m_context);
            pa_threaded_mainloop_unlock(m_loop);
            pa_threaded_mainloop_stop(m_loop);
        }
        if (m_context)
            pa_context_unref(m_context);
        if (m_loop)
            pa_threaded_mainloop_free(m_loop);
    }

    ServerConnection(const ServerConnection &) = delete;
    ServerConnection &operator=(const ServerConnection &) = delete;

    bool ready() const { return m_ready; }
    // Why the connection did not come up: no server, or one that did not answer in time.
    QString problem() const { return m_answered ? serverUnavailable() : serverSilent(); }
    DefaultInputState unavailableState() const
    {
        return m_answered ? DefaultInputState::noServer : DefaultInputState::notAnswering;
    }
    // Called on the loop's thread (lock held) when the connection is lost; set under the lock.
    std::function<void()> m_lost;
    // The waits from now on share a fresh deadline.
    void startClock() { pa_timeval_add(pa_gettimeofday(&m_deadline), answerTimeout); }
    pa_threaded_mainloop *loop() const { return m_loop; }
    pa_context *context() const { return m_context; }
    // Whether the server is still there (lock held).
    bool connected() const { return pa_context_get_state(m_context) == PA_CONTEXT_READY; }

    // Wakes every waiter; called by the library's callbacks with the connection as their data.
    static void wake(void *connection)
    {
        pa_threaded_mainloop_signal(static_cast<ServerConnection *>(connection)->m_loop, 0);
    }

    // Waits (lock held) until done() holds or the deadline has passed; done().
    template <typename Done>
    bool waitFor(Done done)
    {
        struct Deadline {
            pa_threaded_mainloop *loop;
            bool passed = false;
        } deadline{m_loop};
        pa_mainloop_api *api = pa_threaded_mainloop_get_api(m_loop);
        pa_time_event *timer = api->time_new(
            api, &m_deadline,
            [](pa_mainloop_api *, pa_time_event *, const timeval *, void *data) {
                auto *d = static_cast<Deadline *>(data);
                d->passed = true;
                pa_threaded_mainloop_signal(d->loop, 0);
            },
            &deadline);
        while (!done() && !deadline.passed)
            pa_threaded_mainloop_wait(m_loop);
        api->time_free(timer);
        return done();
    }

    // Asks the server for nothing much and waits for its answer (lock held).
    void roundTrip()
    {
        run(pa_context_get_server_info(m_context, [](pa_context *, const pa_server_info *, void *self) { wake(self); },
                                       this));
    }

    // The server's default source, when it names one that exists (lock held).
    std::optional<SourceInfo> defaultSource()
    {
        struct Answer {
            ServerConnection *connection;
            QByteArray name;
        } answer{this, {}};
        run(pa_context_get_server_info(
            m_context,
            [](pa_context *, const pa_server_info *info, void *data) {
                auto *a = static_cast<Answer *>(data);
                if (info && info->default_source_name)
                    a->name = QByteArray(info->default_source_name);
                wake(a->connection);
            },
            &answer));
        if (answer.name.isEmpty())
            return std::nullopt;
        return source(answer.name);
    }

    // The source of that name (lock held).
    std::optional<SourceInfo> source(const QByteArray &name)
    {
        struct Answer {
            ServerConnection *connection;
            std::optional<SourceInfo> source;
        } answer{this, {}};
        run(pa_context_get_source_info_by_name(
            m_context, name.constData(),
            [](pa_context *, const pa_source_info *info, int last, void *data) {
                auto *a = static_cast<Answer *>(data);
                if (last == 0 && info)
                    a->source = sourceInfo(*info);
                wake(a->connection);
            },
            &answer));
        return answer.source;
    }

    // Every source, in the server's order (lock held).
    std::vector<SourceInfo> sources()
    {
        struct Answer {
            ServerConnection *connection;
            std::vector<SourceInfo> sources;
        } answer{this, {}};
        run(pa_context_get_source_info_list(
            m_context,
            [](pa_context *, const pa_source_info *info, int last, void *data) {
                auto *a = static_cast<Answer *>(data);
                if (last == 0 && info)
                    a->sources.push_back(sourceInfo(*info));
                wake(a->connection);
            },
            &answer));
        return answer.sources;
    }

private:
    // Runs the operation to its end, or cancels it when the server does not answer (its
    // callback is not called after that).
    void run(pa_operation *operation)
    {
        if (!operation)
            return;
        pa_operation_set_state_callback(operation, [](pa_operation *, void *self) { wake(self); }, this);
        const bool done = waitFor([operation] { return pa_operation_get_state(operation) != PA_OPERATION_RUNNING; });
        if (!done)
            pa_operation_cancel(operation);
        pa_operation_unref(operation);
    }

    pa_threaded_mainloop *m_loop = nullptr;
    pa_context *m_context = nullptr;
    timeval m_deadline{};
    bool m_running = false;
    bool m_ready = false;
    bool m_answered = true;  // the connection came up or failed before the deadline
};

class Locked {
public:
    explicit Locked(const ServerConnection &server) : m_loop(server.loop()) { pa_threaded_mainloop_lock(m_loop); }
    ~Locked() { pa_threaded_mainloop_unlock(m_loop); }
    Locked(const Locked &) = delete;
    Locked &operator=(const Locked &) = delete;

private:
    pa_threaded_mainloop *m_loop;
};

// What a capture hands over: the blocks of channel 0 under their lock, the level of the
// last block, the count of frames received and why it ended early, readable from any thread.
struct CaptureBuffer {
    std::mutex lock;
    std::vector<float> samples;
    QString ended;  // under the lock
    std::atomic<float> level{0};
    std::atomic<size_t> received{0};
    std::atomic<bool> open{false};
    std::atomic<bool> opened{false};  // open at some time

    void append(const float *block, size_t frames)
    {
        level.store(inputLevel(block, frames), std::memory_order_relaxed);
        std::lock_guard guard(lock);
        samples.insert(samples.end(), block, block + frames);
    }

    void end(const QString &reason)
    {
        open.store(false, std::memory_order_relaxed);
        level.store(0, std::memory_order_relaxed);
        std::lock_guard guard(lock);
        ended = reason;
    }

    QString endedEarly()
    {
        std::lock_guard guard(lock);
        return ended;
    }
};

// One recording stream from one source, on a connection of its own. Its callbacks run on the
// connection's loop thread, the audio thread.
class CaptureStream {
public:
    // Records the named source, or the server's default source for an empty name or one the
    // server does not list; throws AudioCaptureError when it cannot start. Waits for the
    // server (at most answerTimeout in all).
    CaptureStream(const QByteArray &sourceName, CaptureBuffer &buffer) : m_buffer(buffer)
    {
        if (!m_server.ready())
            throw AudioCaptureError(m_server.problem());
        Locked lock(m_server);
        std::optional<SourceInfo> source;
        if (!sourceName.isEmpty())
            source = m_server.source(sourceName);
        const bool named = source.has_value();
        if (!named && m_server.connected())
            source = m_server.defaultSource();
        if (!m_server.connected())
            throw AudioCaptureError(serverUnavailable());
        if (!source || (!named && source->monitor))
            throw AudioCaptureError(noInputDevice());

        const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, source->spec.rate, source->spec.channels};
        if (!pa_sample_spec_valid(&spec) || source->channels.channels != spec.channels)
            throw AudioCaptureError(QStringLiteral("The audio input offers no usable format"));
        m_rate = spec.rate;
        m_channels = spec.channels;
        m_pending.reserve(PulseAudioSystem::blockFrames);

        m_stream = pa_stream_new(m_server.context(), "Dictation", &spec, &source->channels);
        if (!m_stream)
            throw AudioCaptureError(QStringLiteral("The audio input device could not be opened"));
        pa_stream_set_state_callback(m_stream, &CaptureStream::onState, this);
        pa_stream_set_read_callback(m_stream, &CaptureStream::onReadable, this);
        pa_buffer_attr attributes;
        attributes.maxlength = uint32_t(-1);
        attributes.tlength = uint32_t(-1);
        attributes.prebuf = uint32_t(-1);
        attributes.minreq = uint32_t(-1);
        attributes.fragsize = uint32_t(pa_usec_to_bytes(fragmentMs * PA_USEC_PER_MSEC, &spec));
        // A source that goes away ends the capture rather than handing it to another source.
        const bool connecting =
            pa_stream_connect_record(m_stream, source->name.constData(), &attributes,
                                     pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) >= 0;
        if (!connecting || !m_server.waitFor([this] {
                const pa_stream_state_t state = pa_stream_get_state(m_stream);
                return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
            }) || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
            const bool serverGone = !m_server.connected();
            const bool answered = !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))
                                  || pa_stream_get_state(m_stream) == PA_STREAM_READY;
            releaseStream();
            throw AudioCaptureError(serverGone  ? serverUnavailable()
                                    : !answered ? serverSilent()
                                                : QStringLiteral("The audio input device could not be opened"));
        }
        m_recording = true;
        m_buffer.opened.store(true, std::memory_order_relaxed);
        m_buffer.open.store(true, std::memory_order_relaxed);
        // A server shutting down takes the source away before it drops the connection: the
        // reason is the server's once the connection goes too.
        m_server.m_lost = [this] {
            if (m_recording || !m_interruption.isEmpty())
                end(serverGone());
        };
    }

    ~CaptureStream()
    {
        Locked lock(m_server);
        // The loop runs on until the connection's end: a loss it sees after this unlock must
        // not reach the members that go first.
        m_server.m_lost = nullptr;
        releaseStream();
    }

    CaptureStream(const CaptureStream &) = delete;
    CaptureStream &operator=(const CaptureStream &) = delete;

    // Ends the stream and passes on the last part-block; why it ended earlier, if it did.
    QString finish()
    {
        Locked lock(m_server);
        // A round trip takes in what the server sent before its answer, and finds out
        // whether it is still there.
        m_server.startClock();
        if (m_recording)
            m_server.roundTrip();
        releaseStream();
        deliverPending();
        m_carry.clear();
        // A server shutting down takes the source away before it drops the connection.
        if (!m_interruption.isEmpty() && !m_server.connected())
            m_interruption = serverGone();
        return m_interruption;
    }

    double sampleRate() const { return m_rate; }

private:
    static void onState(pa_stream *stream, void *data)
    {
        auto *self = static_cast<CaptureStream *>(data);
        if (self->m_recording && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
            self->end(self->m_server.connected() ? QStringLiteral("The audio input went away") : serverGone());
        ServerConnection::wake(&self->m_server);
    }

    static void onReadable(pa_stream *stream, size_t, void *data)
    {
        auto *self = static_cast<CaptureStream *>(data);
        for (;;) {
            const void *bytes = nullptr;
            size_t length = 0;
            if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
                return;
            // A hole (no bytes) is dropped like data.
            if (bytes)
                self->take(static_cast<const char *>(bytes), length);
            pa_stream_drop(stream);
        }
    }

    // Cuts the delivered bytes into blocks of channel 0; an incomplete frame waits for the rest.
    void take(const char *bytes, size_t length)
    {
        QByteArray joined;
        if (!m_carry.isEmpty()) {
            joined = m_carry + QByteArray::fromRawData(bytes, qsizetype(length));
            m_carry.clear();
            bytes = joined.constData();
            length = size_t(joined.size());
        }
        const size_t frameBytes = sizeof(float) * m_channels;
        const size_t frames = length / frameBytes;
        size_t done = 0;
        while (done < frames) {
            const size_t room = size_t(PulseAudioSystem::blockFrames) - m_pending.size();
            const size_t count = std::min(room, frames - done);
            PulseAudioSystem::appendChannelZero(bytes + done * frameBytes, count, int(m_channels), m_pending);
            done += count;
            if (m_pending.size() == size_t(PulseAudioSystem::blockFrames))
                deliverPending();
        }
        m_buffer.received.fetch_add(frames, std::memory_order_relaxed);
        if (const size_t rest = length - frames * frameBytes)
            m_carry = QByteArray(bytes + frames * frameBytes, qsizetype(rest));
    }

    void deliverPending()
    {
        if (m_pending.empty())
            return;
        m_buffer.append(m_pending.data(), m_pending.size());
        m_pending.clear();
    }

    // The stream ended before the stop: keep what arrived, show no level.
    void end(const QString &reason)
    {
        m_recording = false;
        m_interruption = reason;
        deliverPending();
        m_carry.clear();
        m_buffer.end(reason);
    }

    // Lock held.
    void releaseStream()
    {
        m_recording = false;
        if (!m_stream)
            return;
        pa_stream_set_state_callback(m_stream, nullptr, nullptr);
        pa_stream_set_read_callback(m_stream, nullptr, nullptr);
        if (PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream)))
            pa_stream_disconnect(m_stream);
        pa_stream_unref(m_stream);
        m_stream = nullptr;
    }

    CaptureBuffer &m_buffer;
    ServerConnection m_server;
    pa_stream *m_stream = nullptr;
    double m_rate = 0;
    unsigned m_channels = 1;
    bool m_recording = false;    // started and not ended
    QString m_interruption;
    QByteArray m_carry;            // bytes of an incomplete frame
    std::vector<float> m_pending;  // channel-0 samples of the block being filled
};

// One recording of a PulseAudioInput, shared with the thread that opens its stream: the
// start returns at once, and a server that does not answer holds only that thread.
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

class PulseAudioInput final : public AudioInput {
public:
    ~PulseAudioInput() override
    {
        // Dropped without a stop: the samples go, nothing waits for the server.
        if (m_recording) {
            bool opening = false;
            m_recording->take(&opening);
        }
    }

    void start(const QString &deviceId) override
    {
        if (m_recording)
            return;
        m_recording = std::make_shared<Recording>();
        Recording::open(m_recording, deviceId.toUtf8());
    }

    CapturedAudio stop() override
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

    bool isCapturing() const override { return m_recording != nullptr; }
    float currentLevel() const override
    {
        return m_recording ? m_recording->buffer.level.load(std::memory_order_relaxed) : 0.0f;
    }
    size_t receivedFrames() const override
    {
        return m_recording ? m_recording->buffer.received.load(std::memory_order_relaxed) : 0;
    }
    bool isOpen() const override { return m_recording && m_recording->buffer.open.load(std::memory_order_relaxed); }
    bool hasBeenOpen() const override
    {
        return m_recording && m_recording->buffer.opened.load(std::memory_order_relaxed);
    }
    QString endedEarly() const override { return m_recording ? m_recording->buffer.endedEarly() : QString(); }

private:
    static std::optional<double> defaultRate()
    {
        ServerConnection server;
        if (!server.ready())
            return std::nullopt;
        Locked lock(server);
        const std::optional<SourceInfo> source = server.defaultSource();
        if (!source || source->monitor)
            return std::nullopt;
        return double(source->spec.rate);
    }

    std::shared_ptr<Recording> m_recording;  // while capturing
    double m_lastRate = 0;
};

} // namespace

void PulseAudioSystem::appendChannelZero(const char *data, size_t frames, int channels, std::vector<float> &out)
{
    const size_t frameBytes = sizeof(float) * size_t(channels);
    for (size_t i = 0; i < frames; ++i) {
        float sample;
        std::memcpy(&sample, data + i * frameBytes, sizeof sample);
        out.push_back(sample);
    }
}

std::vector<AudioInputDevice> PulseAudioSystem::inputDevices() const
{
    std::vector<AudioInputDevice> devices;
    ServerConnection server;
    if (!server.ready())
        return devices;
    Locked lock(server);
    for (const SourceInfo &source : server.sources()) {
        if (!source.monitor && source.spec.channels > 0)
            devices.push_back({QString::fromUtf8(source.name), source.description});
    }
    return devices;
}

bool PulseAudioSystem::defaultInputAvailable() const
{
    return defaultInputState() == DefaultInputState::available;
}

DefaultInputState PulseAudioSystem::defaultInputState() const
{
    const DefaultInputState state = [] {
        ServerConnection server;
        if (!server.ready())
            return server.unavailableState();
        Locked lock(server);
        const std::optional<SourceInfo> source = server.defaultSource();
        if (source && !source->monitor && source->spec.channels > 0)
            return DefaultInputState::available;
        return server.connected() ? DefaultInputState::noInput : DefaultInputState::notAnswering;
    }();
    m_lastDefaultInput.store(int(state), std::memory_order_relaxed);
    return state;
}

std::optional<DefaultInputState> PulseAudioSystem::lastDefaultInputState() const
{
    const int last = m_lastDefaultInput.load(std::memory_order_relaxed);
    return last < 0 ? std::nullopt : std::optional<DefaultInputState>(DefaultInputState(last));
}

std::unique_ptr<AudioInput> PulseAudioSystem::makeInput() const
{
    return std::make_unique<PulseAudioInput>();
}

} // namespace quillmere
