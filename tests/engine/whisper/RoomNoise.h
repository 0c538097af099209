#pragma once
// Faint rumbling noise (leaky integrated white noise) at a given RMS level: what a quiet room
// gives a microphone between and before spoken sentences.
#include <cmath>
#include <random>
#include <vector>

namespace quillmere::test::whisper {

inline std::vector<float> roomNoise(double seconds, float level, unsigned seed)
{
    std::mt19937 rng(seed);
    std::normal_distribution<double> n(0.0, 1.0);
    std::vector<double> b(size_t(seconds * 16000));
    double v = 0, energy = 0;
    for (double &x : b) {
        v = 0.995 * v + n(rng);
        x = v;
        energy += v * v;
    }
    const double scale = b.empty() ? 0.0 : level / std::sqrt(energy / double(b.size()));
    std::vector<float> out(b.size());
    for (size_t i = 0; i < b.size(); ++i)
        out[i] = float(b[i] * scale);
    return out;
}

} // namespace quillmere::test::whisper
