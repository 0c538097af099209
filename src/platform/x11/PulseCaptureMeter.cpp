#include "platform/x11/PulseCaptureMeter.h"

#include "platform/AudioInput.h"
#include "platform/x11/PulseAudioSystem.h"

#include <algorithm>

namespace quillmere::pulse {

void CaptureBuffer::append(const float *block, size_t frames)
{
    level.store(inputLevel(block, frames), std::memory_order_relaxed);
    std::lock_guard guard(lock);
    samples.insert(samples.end(), block, block + frames);
}

void CaptureBuffer::end(const QString &reason)
{
    open.store(false, std::memory_order_relaxed);
    level.store(0, std::memory_order_relaxed);
    std::lock_guard guard(lock);
    ended = reason;
}

QString CaptureBuffer::endedEarly()
{
    std::lock_guard guard(lock);
    return ended;
}

BlockMeter::BlockMeter(CaptureBuffer &buffer) : m_buffer(buffer)
{
    m_pending.reserve(PulseAudioSystem::blockFrames);
}

void BlockMeter::take(const char *bytes, size_t length)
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

void BlockMeter::flush()
{
    deliverPending();
    m_carry.clear();
}

void BlockMeter::deliverPending()
{
    if (m_pending.empty())
        return;
    m_buffer.append(m_pending.data(), m_pending.size());
    m_pending.clear();
}

} // namespace quillmere::pulse
