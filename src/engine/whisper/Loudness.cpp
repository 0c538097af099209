/*
 * Reduces the samples to one RMS value per stretch when constructed, so that later range queries
 * scan those values, not the audio.
 */
#include "engine/whisper/Loudness.h"

#include <algorithm>
#include <cmath>

namespace engine::whisper {

Loudness::Loudness(const float *samples, size_t count)
{
    m_rms.reserve(count / kStretch + 1);
    for (size_t b = 0; b < count; b += kStretch) {
        const size_t e = std::min(count, b + kStretch);
        double energy = 0;
        for (size_t i = b; i < e; ++i)
            energy += double(samples[i]) * double(samples[i]);
        m_rms.push_back(float(std::sqrt(energy / double(e - b))));
    }
    if (!m_rms.empty())
        m_loudest = *std::max_element(m_rms.begin(), m_rms.end());
}

float Loudness::loudestIn(size_t begin, size_t end) const
{
    // Rounds begin down and end up, so a partly covered stretch counts whole: samples 3000 to 4001
    // read stretches 0 and 1.
    const size_t b = begin / kStretch, e = std::min(m_rms.size(), (end + kStretch - 1) / kStretch);
    return b < e ? *std::max_element(m_rms.begin() + std::ptrdiff_t(b), m_rms.begin() + std::ptrdiff_t(e)) : 0.0f;
}

} // namespace engine::whisper
