#pragma once
// How loud the audio is, stretch by stretch: a window whose loudest stretch is far below the
// recording's loudest holds no speech of that recording's speaker.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine::whisper {

class Loudness {
public:
    static constexpr size_t kStretch = 4000; // samples (0.25 s)

    Loudness(const float *samples, size_t count);

    // The loudest stretch's RMS over all samples, and over samples [begin, end).
    float loudest() const { return m_loudest; }
    float loudestIn(size_t begin, size_t end) const;

private:
    std::vector<float> m_rms; // one per stretch
    float m_loudest = 0;
};

// 30 dB below the loudest stretch of the recording.
constexpr float kQuietRatio = 0.0316f;

} // namespace engine::whisper
