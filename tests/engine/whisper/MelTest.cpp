// The log-mel front end against values computed here by a direct transform.
#include <cmath>
#include <complex>
#include <limits>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/ThreadPool.h"
#include "engine/whisper/Mel.h"
#include "engine/whisper/ModelWriter.h"

using namespace engine::whisper;

namespace {

// Direct evaluation of Whisper's definition in double precision.
std::vector<double> referenceLogMel(const std::vector<float> &audio, const std::vector<float> &filters, int nMels,
                                    int64_t frames)
{
    const int64_t total = int64_t(audio.size()) + kWindowSamples;
    auto at = [&](int64_t i) -> double {
        int64_t j = i - 200;
        if (j < 0)
            j = -j;
        if (j >= total)
            j = 2 * (total - 1) - j;
        return j < int64_t(audio.size()) ? audio[size_t(j)] : 0.0;
    };
    std::vector<double> cosT(400 * 201), sinT(400 * 201);
    for (int k = 0; k < 201; ++k)
        for (int i = 0; i < 400; ++i) {
            cosT[size_t(k * 400 + i)] = std::cos(2 * M_PI * k * i / 400.0);
            sinT[size_t(k * 400 + i)] = std::sin(2 * M_PI * k * i / 400.0);
        }
    std::vector<double> out(size_t(nMels) * size_t(frames));
    std::vector<double> x(400), power(201);
    double mx = -1e300;
    for (int64_t t = 0; t < frames; ++t) {
        bool silent = true;
        for (int i = 0; i < 400; ++i) {
            x[size_t(i)] = at(t * 160 + i) * (0.5 - 0.5 * std::cos(2 * M_PI * i / 400.0));
            silent = silent && x[size_t(i)] == 0.0;
        }
        for (int k = 0; k < 201; ++k) {
            double re = 0, im = 0;
            if (!silent)
                for (int i = 0; i < 400; ++i) {
                    re += x[size_t(i)] * cosT[size_t(k * 400 + i)];
                    im -= x[size_t(i)] * sinT[size_t(k * 400 + i)];
                }
            power[size_t(k)] = re * re + im * im;
        }
        for (int m = 0; m < nMels; ++m) {
            double s = 0;
            for (int k = 0; k < 201; ++k)
                s += filters[size_t(m * 201 + k)] * power[size_t(k)];
            const double v = std::log10(std::max(s, 1e-10));
            out[size_t(m) * size_t(frames) + size_t(t)] = v;
            mx = std::max(mx, v);
        }
    }
    for (double &v : out)
        v = (std::max(v, mx - 8.0) + 4.0) / 4.0;
    return out;
}

MelSpectrogram compute(const std::vector<float> &audio)
{
    MelFrontEnd fe(quillmere::test::slaneyFilters(80), 80);
    return fe.compute(audio.data(), audio.size(), engine::ThreadPool::shared(), 0);
}

} // namespace

TEST(WhisperMel, FrameCountsFollowTheHopAndThePadding)
{
    const MelSpectrogram m = compute(std::vector<float>(16000 * 2 + 77, 0.0f));
    EXPECT_EQ(m.contentFrames, (16000 * 2 + 77) / 160);
    EXPECT_EQ(m.nFrames, (16000 * 2 + 77 + kWindowSamples) / 160);
    EXPECT_EQ(m.data.size(), size_t(80 * m.nFrames));
}

TEST(WhisperMel, SilenceGivesTheFloorValue)
{
    const MelSpectrogram m = compute(std::vector<float>(8000, 0.0f));
    const float floorValue = (-10.0f + 4.0f) / 4.0f; // log10 of the 1e-10 clamp
    for (float v : m.data)
        ASSERT_FLOAT_EQ(v, floorValue);
}

TEST(WhisperMel, PureToneLandsInTheBandAroundItsFrequency)
{
    const std::vector<float> filters = quillmere::test::slaneyFilters(80);
    for (double hz : {440.0, 1000.0, 3000.0}) {
        SCOPED_TRACE(hz);
        std::vector<float> audio(16000);
        for (size_t i = 0; i < audio.size(); ++i)
            audio[i] = float(0.5 * std::sin(2 * M_PI * hz * double(i) / 16000.0));
        const MelSpectrogram m = compute(audio);
        // The band whose filter weighs the tone's FFT bin most.
        const int bin = int(std::lround(hz / 40.0));
        int expected = 0;
        for (int b = 1; b < 80; ++b)
            if (filters[size_t(b * 201 + bin)] > filters[size_t(expected * 201 + bin)])
                expected = b;
        const int64_t t = 50;
        int best = 0;
        for (int b = 1; b < 80; ++b)
            if (m.data[size_t(b * m.nFrames + t)] > m.data[size_t(best * m.nFrames + t)])
                best = b;
        EXPECT_EQ(best, expected);
        // Max - 8 clamp: the quietest band sits exactly 2 below the loudest (8 / 4).
        float mx = -1e9f, mn = 1e9f;
        for (float v : m.data) {
            mx = std::max(mx, v);
            mn = std::min(mn, v);
        }
        EXPECT_NEAR(mx - mn, 2.0f, 1e-5f);
    }
}

TEST(WhisperMel, MatchesADirectTransformOfTheDefinition)
{
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-0.3f, 0.3f);
    std::vector<float> audio(4000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = u(rng) + float(0.2 * std::sin(2 * M_PI * 700.0 * double(i) / 16000.0));
    const MelSpectrogram m = compute(audio);
    const std::vector<double> ref = referenceLogMel(audio, quillmere::test::slaneyFilters(80), 80, m.nFrames);
    ASSERT_EQ(ref.size(), m.data.size());
    double worst = 0;
    for (size_t i = 0; i < ref.size(); ++i)
        worst = std::max(worst, std::abs(ref[i] - double(m.data[i])));
    EXPECT_LT(worst, 2e-3);
}

namespace {
std::vector<float> toneSeconds(int seconds)
{
    std::vector<float> audio(size_t(16000 * seconds));
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = float(0.1 * std::sin(double(i) * 0.05));
    return audio;
}
} // namespace

TEST(WhisperMel, WindowCopiesFramesAndZeroPadsTheRest)
{
    const MelSpectrogram m = compute(toneSeconds(3));
    std::vector<float> w(size_t(80) * kWindowFrames, 42.0f);
    m.window(10, 200, w.data());
    EXPECT_EQ(w[0], m.data[10]);
    EXPECT_EQ(w[size_t(3 * kWindowFrames + 199)], m.data[size_t(3 * m.nFrames + 209)]);
    EXPECT_EQ(w[size_t(3 * kWindowFrames + 200)], 0.0f);
    EXPECT_EQ(w[size_t(80 * kWindowFrames - 1)], 0.0f);
}

// The other padding: the window runs on into the spectrogram's own frames (the 30 s of
// silence after the audio), whose value is the normalised silence.
TEST(WhisperMel, SilencePaddingContinuesIntoTheSilenceAfterTheAudio)
{
    const MelSpectrogram m = compute(toneSeconds(3));
    std::vector<float> w(size_t(80) * kWindowFrames, 42.0f);
    m.window(10, 200, w.data(), MelPadding::SilenceLogMel);
    for (int band : {0, 3, 79})
        for (int64_t f : {int64_t(0), int64_t(199), int64_t(200), m.contentFrames + 20, int64_t(kWindowFrames - 1)})
            ASSERT_EQ(w[size_t(band * kWindowFrames + f)], m.data[size_t(band * m.nFrames + 10 + f)]) << band << " " << f;
    // Deep in the silence every band holds the silence value, and it is below the speech.
    EXPECT_EQ(w[size_t(5 * kWindowFrames + 2999)], m.silence);
    EXPECT_LT(m.silence, w[size_t(5 * kWindowFrames + 100)]);
}

TEST(WhisperMel, NonFiniteSamplesCountAsSilence)
{
    std::vector<float> audio(16000);
    for (size_t i = 0; i < audio.size(); ++i)
        audio[i] = float(0.2 * std::sin(double(i) * 0.1));
    std::vector<float> broken = audio;
    broken[100] = std::numeric_limits<float>::quiet_NaN();
    broken[5000] = std::numeric_limits<float>::infinity();
    std::vector<float> zeroed = audio;
    zeroed[100] = 0.0f;
    zeroed[5000] = 0.0f;
    const MelSpectrogram a = compute(broken), b = compute(zeroed);
    ASSERT_EQ(a.data.size(), b.data.size());
    for (size_t i = 0; i < a.data.size(); ++i)
        ASSERT_EQ(a.data[i], b.data[i]) << i;
}
