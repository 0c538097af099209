#include "platform/x11/PulseCaptureStream.h"

#include "platform/x11/PulseSourceQueries.h"

#include <optional>

namespace quillmere::pulse {

namespace {

// Sound-server fragments of about 20 ms keep the start and the tail of a recording short.
constexpr unsigned fragmentMs = 20;

} // namespace

CaptureStream::CaptureStream(const QByteArray &sourceName, CaptureBuffer &buffer) : m_buffer(buffer), m_meter(buffer)
{
    if (!m_server.ready())
        throw AudioCaptureError(m_server.problem());
    Locked lock(m_server);
    std::optional<SourceInfo> found;
    if (!sourceName.isEmpty())
        found = source(m_server, sourceName);
    const bool named = found.has_value();
    if (!named && m_server.connected())
        found = defaultSource(m_server);
    if (!m_server.connected())
        throw AudioCaptureError(serverUnavailable());
    if (!found || (!named && found->monitor))
        throw AudioCaptureError(noInputDevice());

    const pa_sample_spec spec{PA_SAMPLE_FLOAT32LE, found->spec.rate, found->spec.channels};
    if (!pa_sample_spec_valid(&spec) || found->channels.channels != spec.channels)
        throw AudioCaptureError(QStringLiteral("The audio input offers no usable format"));
    m_rate = spec.rate;
    m_meter.setChannels(spec.channels);

    m_stream = pa_stream_new(m_server.context(), "Dictation", &spec, &found->channels);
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
        pa_stream_connect_record(m_stream, found->name.constData(), &attributes,
                                 pa_stream_flags_t(PA_STREAM_ADJUST_LATENCY | PA_STREAM_DONT_MOVE)) >= 0;
    if (!connecting || !m_server.waitFor([this] {
            const pa_stream_state_t state = pa_stream_get_state(m_stream);
            return state == PA_STREAM_READY || !PA_STREAM_IS_GOOD(state);
        }) || pa_stream_get_state(m_stream) != PA_STREAM_READY) {
        const bool gone = !m_server.connected();
        const bool answered = !PA_STREAM_IS_GOOD(pa_stream_get_state(m_stream))
                              || pa_stream_get_state(m_stream) == PA_STREAM_READY;
        releaseStream();
        throw AudioCaptureError(gone        ? serverUnavailable()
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

CaptureStream::~CaptureStream()
{
    Locked lock(m_server);
    // The loop runs on until the connection's end: a loss it sees after this unlock must
    // not reach the members that go first.
    m_server.m_lost = nullptr;
    releaseStream();
}

QString CaptureStream::finish()
{
    Locked lock(m_server);
    // A round trip takes in what the server sent before its answer, and finds out
    // whether it is still there.
    m_server.startClock();
    if (m_recording)
        m_server.roundTrip();
    releaseStream();
    m_meter.flush();
    // A server shutting down takes the source away before it drops the connection.
    if (!m_interruption.isEmpty() && !m_server.connected())
        m_interruption = serverGone();
    return m_interruption;
}

void CaptureStream::onState(pa_stream *stream, void *data)
{
    auto *self = static_cast<CaptureStream *>(data);
    if (self->m_recording && !PA_STREAM_IS_GOOD(pa_stream_get_state(stream)))
        self->end(self->m_server.connected() ? QStringLiteral("The audio input went away") : serverGone());
    ServerConnection::wake(&self->m_server);
}

void CaptureStream::onReadable(pa_stream *stream, size_t, void *data)
{
    auto *self = static_cast<CaptureStream *>(data);
    for (;;) {
        const void *bytes = nullptr;
        size_t length = 0;
        if (pa_stream_peek(stream, &bytes, &length) < 0 || length == 0)
            return;
        // A hole (no bytes) is dropped like data.
        if (bytes)
            self->m_meter.take(static_cast<const char *>(bytes), length);
        pa_stream_drop(stream);
    }
}

void CaptureStream::end(const QString &reason)
{
    m_recording = false;
    m_interruption = reason;
    m_meter.flush();
    m_buffer.end(reason);
}

void CaptureStream::releaseStream()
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

} // namespace quillmere::pulse
