#pragma once
// The metering half of a capture: the delivered bytes cut into blocks of channel 0, each block
// metered and appended to one growing buffer under a lock, readable from any thread.
#include <QByteArray>
#include <QString>

#include <atomic>
#include <cstddef>
#include <mutex>
#include <vector>

namespace quillmere::pulse {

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

    void append(const float *block, size_t frames);
    void end(const QString &reason);
    QString endedEarly();
};

// Cuts interleaved 32-bit float frames into blocks of PulseAudioSystem::blockFrames frames of
// channel 0 and hands each to the buffer; an incomplete frame waits for the rest. Used by one
// thread at a time (the audio thread, or the stop with the loop's lock held).
class BlockMeter {
public:
    explicit BlockMeter(CaptureBuffer &buffer);

    // The frames' width, before the first take.
    void setChannels(unsigned channels) { m_channels = channels; }
    void take(const char *bytes, size_t length);
    // Hands over the part-block and drops an incomplete frame.
    void flush();

private:
    void deliverPending();

    CaptureBuffer &m_buffer;
    unsigned m_channels = 1;
    QByteArray m_carry;            // bytes of an incomplete frame
    std::vector<float> m_pending;  // channel-0 samples of the block being filled
};

} // namespace quillmere::pulse
