#pragma once
// Audio input on the PulseAudio client library (a PulseAudio server, or PipeWire's): the
// source list and capture streams. Every query and every capture opens a connection of its
// own (PulseServerConnection), so a server that restarted, or a default source that changed,
// is seen at the next call; nothing of an earlier connection is kept. A capture
// (PulseAudioInput) opens its stream (PulseCaptureStream) on a thread of its own and records
// the source's own rate as 32-bit floats; the client library's main-loop thread cuts channel 0
// into 4096-frame blocks, meters each block and appends it to one growing buffer
// (PulseCaptureMeter). Queries, the opening and the stop wait at most a few seconds for a
// server that does not answer: the main thread runs none of them.
#include "platform/AudioInput.h"

#include <atomic>

namespace quillmere {

class PulseAudioSystem final : public AudioSystem {
public:
    static constexpr int blockFrames = 4096;

    // Sources that are not a sink's monitor, in the server's order.
    std::vector<AudioInputDevice> inputDevices() const override;
    // The server names a default source, and it is not a sink's monitor.
    bool defaultInputAvailable() const override;
    DefaultInputState defaultInputState() const override;
    std::optional<DefaultInputState> lastDefaultInputState() const override;
    bool queriesMayWait() const override { return true; }
    std::unique_ptr<AudioInput> makeInput() const override;

    // Appends channel 0 of `frames` interleaved float frames of `channels` channels (the
    // bytes need no alignment).
    static void appendChannelZero(const char *data, size_t frames, int channels, std::vector<float> &out);

private:
    // The last answer of defaultInputState, -1 before the first.
    mutable std::atomic<int> m_lastDefaultInput{-1};
};

} // namespace quillmere
