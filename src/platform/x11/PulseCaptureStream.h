#pragma once
// One recording stream from one source, on a connection of its own: it records the source's
// own rate as 32-bit floats and meters channel 0 into a CaptureBuffer. Its callbacks run on
// the connection's loop thread, the audio thread. A server that goes away ends the capture
// there: what arrived stays for the stop, which says why it ended early.
#include "platform/x11/PulseCaptureMeter.h"
#include "platform/x11/PulseServerConnection.h"

#include <QByteArray>
#include <QString>

namespace quillmere::pulse {

class CaptureStream {
public:
    // Records the named source, or the server's default source for an empty name or one the
    // server does not list; throws AudioCaptureError when it cannot start. Waits for the
    // server (at most answerTimeout in all).
    CaptureStream(const QByteArray &sourceName, CaptureBuffer &buffer);
    ~CaptureStream();
    CaptureStream(const CaptureStream &) = delete;
    CaptureStream &operator=(const CaptureStream &) = delete;

    // Ends the stream and passes on the last part-block; why it ended earlier, if it did.
    QString finish();
    double sampleRate() const { return m_rate; }

private:
    static void onState(pa_stream *stream, void *data);
    static void onReadable(pa_stream *stream, size_t, void *data);
    // The stream ended before the stop: keep what arrived, show no level.
    void end(const QString &reason);
    // Lock held.
    void releaseStream();

    CaptureBuffer &m_buffer;
    ServerConnection m_server;
    pa_stream *m_stream = nullptr;
    double m_rate = 0;
    bool m_recording = false;  // started and not ended
    QString m_interruption;
    BlockMeter m_meter;
};

} // namespace quillmere::pulse
