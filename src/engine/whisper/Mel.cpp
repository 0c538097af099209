/*
 * Turns samples into normalised log-mel frames and cuts fixed-size windows out of them. The
 * constructor builds the Hann window and one FFT plan; compute shares both, read-only, among the
 * pool's workers and then normalises over the whole result. window copies frames from that result.
 */
#include "engine/whisper/Mel.h"

#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <complex>
#include <cstring>
#include <fftw3.h>
#include <mutex>

#include "engine/common/Error.h"
#include "engine/common/ThreadPool.h"

namespace engine::whisper {

namespace {
std::mutex &plannerMutex()
{
    static std::mutex m; // FFTW's planner is not thread-safe
    return m;
}
} // namespace

void MelSpectrogram::window(int64_t start, int64_t count, float *dst, MelPadding padding) const
{
    // A start past the last frame leaves count at 0, so dst gets only the fill value.
    start = std::clamp<int64_t>(start, 0, nFrames);
    // The caller's count is dropped here, since the frames after the content are already computed
    // silence. With 3100 frames and start 200, 2900 are copied and the last 100 hold the fill
    // value.
    if (padding == MelPadding::SilenceLogMel)
        count = kWindowFrames;
    count = std::clamp<int64_t>(count, 0, std::min<int64_t>(kWindowFrames, nFrames - start));
    std::fill(dst, dst + size_t(nMels) * kWindowFrames, padding == MelPadding::Zeros ? 0.0f : silence);
    for (int m = 0; m < nMels; ++m)
        std::memcpy(dst + size_t(m) * kWindowFrames, data.data() + size_t(m) * size_t(nFrames) + size_t(start),
                    size_t(count) * sizeof(float));
}

MelFrontEnd::MelFrontEnd(std::vector<float> filters, int nMels)
    : m_filters(std::move(filters)), m_nMels(nMels), m_hann(kFftSize)
{
    // The matrix product in compute reads nMels x kFreqs floats from the filters without a check
    // of its own.
    if (m_filters.size() != size_t(nMels) * kFreqs)
        throw Error("mel filters do not match the band count");
    for (int i = 0; i < kFftSize; ++i)
        m_hann[size_t(i)] = float(0.5 - 0.5 * std::cos(2.0 * M_PI * i / kFftSize));
    std::lock_guard lock(plannerMutex());
    float *in = fftwf_alloc_real(kFftSize);
    fftwf_complex *out = fftwf_alloc_complex(kFreqs);
    // compute runs this plan on its own vectors, which may lack the alignment of these buffers,
    // hence FFTW_UNALIGNED. The buffers serve the planning alone and can be freed at once.
    m_plan = fftwf_plan_dft_r2c_1d(kFftSize, in, out, FFTW_ESTIMATE | FFTW_UNALIGNED);
    fftwf_free(in);
    fftwf_free(out);
    if (!m_plan)
        throw Error("cannot plan the spectrogram transform");
}

MelFrontEnd::~MelFrontEnd()
{
    std::lock_guard lock(plannerMutex());
    fftwf_destroy_plan(static_cast<fftwf_plan>(m_plan));
}

MelSpectrogram MelFrontEnd::compute(const float *samples, size_t count, ThreadPool &pool, int maxThreads) const
{
    MelSpectrogram mel;
    mel.nMels = m_nMels;
    const int64_t total = int64_t(count) + kWindowSamples; // audio plus 30 s of zeros
    // 16000 samples give 3100 frames, of which 100 carry content.
    mel.nFrames = total / kHop;
    mel.contentFrames = int64_t(count) / kHop;
    mel.data.assign(size_t(m_nMels) * size_t(mel.nFrames), 0.0f);

    // Sample i of the centred signal (reflect padding of kFftSize / 2 at both ends).
    auto sampleAt = [&](int64_t i) -> float {
        // At i = 0 this gives -200, mirrored to sample 200; the far end mirrors about total - 1.
        int64_t j = i - kFftSize / 2;
        if (j < 0)
            j = -j;
        if (j >= total)
            j = 2 * (total - 1) - j;
        const float v = j < int64_t(count) ? samples[j] : 0.0f;
        return std::isfinite(v) ? v : 0.0f; // a broken capture must not poison the whole spectrogram
    };

    auto plan = static_cast<fftwf_plan>(m_plan);
    constexpr int64_t kChunk = 256;
    const int64_t chunks = (mel.nFrames + kChunk - 1) / kChunk;
    // Chunks write separate columns of mel.data, so the workers need no lock. 3100 frames make 13
    // chunks, the last with 28 frames.
    pool.parallelFor(chunks, [&](int64_t cb, int64_t ce) {
        std::vector<float> frame(kFftSize);
        std::vector<std::complex<float>> spec(kFreqs);
        std::vector<float> power(size_t(kChunk) * kFreqs);
        for (int64_t ch = cb; ch < ce; ++ch) {
            const int64_t f0 = ch * kChunk;
            const int64_t nf = std::min(kChunk, mel.nFrames - f0);
            for (int64_t f = 0; f < nf; ++f) {
                const int64_t s0 = (f0 + f) * kHop;
                for (int i = 0; i < kFftSize; ++i)
                    frame[size_t(i)] = sampleAt(s0 + i) * m_hann[size_t(i)];
                fftwf_execute_dft_r2c(plan, frame.data(), reinterpret_cast<fftwf_complex *>(spec.data()));
                float *p = power.data() + size_t(f) * kFreqs;
                for (int k = 0; k < kFreqs; ++k)
                    p[k] = std::norm(spec[size_t(k)]);
            }
            // bands x frames, straight into the band-major result
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, m_nMels, int(nf), kFreqs, 1.0f, m_filters.data(),
                        kFreqs, power.data(), kFreqs, 0.0f, mel.data.data() + f0, int(mel.nFrames));
        }
    }, maxThreads);

    float maxv = -1e30f;
    for (float &v : mel.data) {
        v = std::log10(std::max(v, 1e-10f));
        maxv = std::max(maxv, v);
    }
    // With a maximum of 2 the floor is -6, and the values end up between -0.5 and 1.5.
    const float floorv = maxv - 8.0f;
    for (float &v : mel.data)
        v = (std::max(v, floorv) + 4.0f) / 4.0f;
    // Zero power gives log10(1e-10) = -10, so silence goes through the same clamp and scale as the
    // frames.
    mel.silence = (std::max(-10.0f, floorv) + 4.0f) / 4.0f;
    return mel;
}

} // namespace engine::whisper
