#pragma once
// Whisper's log-mel front end: 16 kHz samples to normalised log-mel frames.
#include <cstddef>
#include <cstdint>
#include <vector>

namespace engine {
class ThreadPool;
}

namespace engine::whisper {

constexpr int kSampleRate = 16000;
constexpr int kFftSize = 400;
constexpr int kHop = 160;
constexpr int kFreqs = kFftSize / 2 + 1;
constexpr int kWindowFrames = 3000;               // 30 s
constexpr int kWindowSamples = kWindowFrames * kHop;

// What fills a 30 s window past the frames it is given.
enum class MelPadding {
    Zeros,         // zeros of the normalised log-mel
    SilenceLogMel, // the log-mel of the silence that follows the audio
};

struct MelSpectrogram {
    int nMels = 0;
    int64_t nFrames = 0;       // frames computed (content plus 30 s of padding)
    int64_t contentFrames = 0; // frames that carry the input audio
    float silence = 0;         // the normalised value of digital silence
    std::vector<float> data;   // nMels x nFrames, row-major

    // Frames [start, start + count) of every band into dst (nMels x kWindowFrames); the rest
    // zeros, or the spectrogram's own frames that follow (silence past its end).
    void window(int64_t start, int64_t count, float *dst, MelPadding padding = MelPadding::Zeros) const;
};

class MelFrontEnd {
public:
    // filters: nMels x kFreqs, as stored in the model file.
    MelFrontEnd(std::vector<float> filters, int nMels);
    ~MelFrontEnd();
    MelFrontEnd(const MelFrontEnd &) = delete;
    MelFrontEnd &operator=(const MelFrontEnd &) = delete;

    // Pads the audio with 30 s of silence, as Whisper does, and computes the power
    // spectrogram (centred frames, periodic Hann window), the mel bands, log10, the
    // clamp to max - 8 and (x + 4) / 4.
    MelSpectrogram compute(const float *samples, size_t count, ThreadPool &pool, int maxThreads) const;

private:
    std::vector<float> m_filters;
    int m_nMels;
    std::vector<float> m_hann;
    void *m_plan = nullptr;
};

} // namespace engine::whisper
