// The model on generated weights: stored types agree with F32, results are repeatable; the
// vector kernels against plain sums.
#include <algorithm>
#include <cmath>
#include <filesystem>
#include <limits>
#include <random>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>

#include "engine/common/Kernels.h"
#include "engine/whisper/ModelWriter.h"
#include "engine/whisper/TempFiles.h"
#include "engine/whisper/Vector.h"
#include "engine/whisper/Transcriber.h"

using namespace engine;
using namespace engine::whisper;
using quillmere::test::WhisperFileBuilder;

namespace {

// Files this test process wrote, removed when it ends.
quillmere::test::TempFiles g_temp;

std::string modelFile(TensorType type)
{
    // ctest runs the cases as parallel processes: one file each
    const std::string p = ::testing::TempDir() + "whisper_model_" + std::to_string(::getpid()) + "_" +
                          tensorTypeName(type) + ".bin";
    WhisperFileBuilder(quillmere::test::WhisperShape{}, 11).storeAs(type).write(p);
    return g_temp.add(p);
}

std::vector<float> melWindow()
{
    std::mt19937 rng(5);
    std::normal_distribution<float> n(0.0f, 0.5f);
    std::vector<float> w(size_t(80) * kWindowFrames);
    for (float &v : w)
        v = n(rng);
    return w;
}

double relativeError(const std::vector<float> &ref, const std::vector<float> &got)
{
    double num = 0, den = 0;
    for (size_t i = 0; i < ref.size(); ++i) {
        num += (double(ref[i]) - got[i]) * (double(ref[i]) - got[i]);
        den += double(ref[i]) * ref[i];
    }
    return std::sqrt(num / den);
}

std::vector<float> speechLikeAudio(double seconds)
{
    std::mt19937 rng(9);
    std::normal_distribution<float> n(0.0f, 0.05f);
    std::vector<float> a(size_t(seconds * 16000));
    for (size_t i = 0; i < a.size(); ++i)
        a[i] = float(0.3 * std::sin(2 * M_PI * 220.0 * double(i) / 16000.0) * std::sin(double(i) / 3000.0)) + n(rng);
    return a;
}

} // namespace

// Relative RMS error of the encoder output and of the first logits against the F32 copy
// of the same weights (two layers each side). Measured: F16 5e-4, Q8_0 0.015, Q5 0.1,
// Q4 0.2; each bound is about twice that, far below what a wrong kernel gives (~1).
TEST(WhisperModel, StoredTypesAgreeWithTheF32Copy)
{
    const std::vector<float> mel = melWindow();
    auto ref = std::unique_ptr<Transcriber>(static_cast<Transcriber *>(Engine::load(modelFile(TensorType::F32)).release()));
    const std::vector<float> refEnc = ref->encoderStates(mel.data());
    const std::vector<int32_t> prompt = {ref->specials().sot, ref->specials().firstLanguage, ref->specials().transcribe};
    const std::vector<float> refLogits = ref->decoderLogits(prompt);

    struct Case {
        TensorType type;
        double encoderBound, logitsBound;
    };
    const Case cases[] = {
        {TensorType::F16, 0.002, 0.002}, {TensorType::Q8_0, 0.03, 0.04}, {TensorType::Q5_0, 0.15, 0.2},
        {TensorType::Q5_1, 0.15, 0.2},   {TensorType::Q4_0, 0.3, 0.4},   {TensorType::Q4_1, 0.3, 0.4},
    };
    for (const Case &c : cases) {
        SCOPED_TRACE(tensorTypeName(c.type));
        auto m = std::unique_ptr<Transcriber>(static_cast<Transcriber *>(Engine::load(modelFile(c.type)).release()));
        const double encErr = relativeError(refEnc, m->encoderStates(mel.data()));
        const double logitErr = relativeError(refLogits, m->decoderLogits(prompt));
        EXPECT_LT(encErr, c.encoderBound);
        EXPECT_LT(logitErr, c.logitsBound);
        EXPECT_GT(encErr, 0.0); // really stored in another type
    }
}

TEST(WhisperModel, TranscriptionIsRepeatableWithinAndAcrossEngines)
{
    const std::string p = modelFile(TensorType::Q8_0);
    const std::vector<float> audio = speechLikeAudio(3.0);
    auto a = Engine::load(p);
    EngineOptions two;
    two.maxThreads = 2;
    auto b = Engine::load(p, two);
    const auto first = a->transcribe(audio.data(), audio.size());
    const auto again = a->transcribe(audio.data(), audio.size());
    const auto other = b->transcribe(audio.data(), audio.size());
    auto same = [](const std::vector<Segment> &x, const std::vector<Segment> &y) {
        if (x.size() != y.size())
            return false;
        for (size_t i = 0; i < x.size(); ++i)
            if (x[i].text != y[i].text || x[i].startMs != y[i].startMs || x[i].endMs != y[i].endMs)
                return false;
        return true;
    };
    EXPECT_TRUE(same(first, again));
    EXPECT_TRUE(same(first, other));
    EXPECT_GE(a->lastStats().windows, 1);
}

TEST(WhisperModel, EmptyInputGivesNoSegments)
{
    auto e = Engine::load(modelFile(TensorType::F16));
    EXPECT_TRUE(e->transcribe(nullptr, 0).empty());
}

TEST(WhisperModel, SegmentsCarryNoSpecialTokensAndStayInsideTheAudio)
{
    auto e = Engine::load(modelFile(TensorType::F32));
    const std::vector<float> audio = speechLikeAudio(40.0); // two windows
    const auto segs = e->transcribe(audio.data(), audio.size());
    EXPECT_GE(e->lastStats().windows, 2);
    int64_t prevEnd = 0;
    for (const Segment &s : segs) {
        EXPECT_EQ(s.text.find("<|"), std::string::npos) << s.text;
        EXPECT_FALSE(s.text.empty());
        EXPECT_GE(s.startMs, prevEnd - 20);
        EXPECT_LE(s.startMs, s.endMs);
        EXPECT_LE(s.endMs, 40000 + 30000);
        prevEnd = s.endMs;
    }
}

// Found by fuzzing: a model file with NaN weights gave the exponential a NaN, which reached a
// float-to-integer conversion (undefined behaviour). NaN now stays NaN.
TEST(WhisperVector, ExponentialKeepsNaNAndClampsTheRange)
{
    const float nan = std::numeric_limits<float>::quiet_NaN();
    EXPECT_TRUE(std::isnan(engine::whisper::vec::fastExp(nan)));
    EXPECT_TRUE(std::isnan(engine::whisper::vec::fastExp(-nan)));
    EXPECT_NEAR(engine::whisper::vec::fastExp(1.0f), std::exp(1.0f), 1e-6f);
    EXPECT_GT(engine::whisper::vec::fastExp(1000.0f), 1e38f);
    EXPECT_LT(engine::whisper::vec::fastExp(-1000.0f), 1e-37f);
}

// The AVX-512 attention gives the AVX2 form's bits, and both stay near a double-precision
// reference, on key counts around its four-key steps (1, 3, 4, 5, 1500), head widths of one to
// five registers of 16 (the last pass partial) and a row stride wider than the head.
TEST(WhisperVector, Avx512AttentionGivesTheAvx2Bits)
{
    if (!engine::kernels::cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 on this processor";
    std::mt19937 gen(3);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int64_t dh : {16, 48, 64, 80}) {
        for (int64_t m : {1, 3, 4, 5, 1500}) {
            const int64_t ld = dh + 32;
            std::vector<uint16_t> k(static_cast<size_t>(m * ld)), v(static_cast<size_t>(m * ld));
            for (auto &h : k)
                h = engine::floatToHalf(2.0f * dist(gen));
            for (auto &h : v)
                h = engine::floatToHalf(dist(gen));
            std::vector<float> q(static_cast<size_t>(dh));
            for (auto &x : q)
                x = dist(gen);
            const float scale = 1.0f / std::sqrt(float(dh));
            std::vector<float> s2(static_cast<size_t>(m)), s5(static_cast<size_t>(m)), o2(static_cast<size_t>(dh)), o5(static_cast<size_t>(dh));
            engine::whisper::vec::attendHalfAvx2(q.data(), k.data(), v.data(), m, ld, dh, scale, s2.data(), o2.data());
            engine::whisper::vec::attendHalfAvx512(q.data(), k.data(), v.data(), m, ld, dh, scale, s5.data(), o5.data());
            EXPECT_EQ(s2, s5) << "dh=" << dh << " m=" << m;
            EXPECT_EQ(o2, o5) << "dh=" << dh << " m=" << m;
            std::vector<double> p(static_cast<size_t>(m));
            double mx = -1e300, sum = 0;
            for (int64_t j = 0; j < m; ++j) {
                double d = 0;
                for (int64_t c = 0; c < dh; ++c)
                    d += double(q[size_t(c)]) * engine::halfToFloat(k[size_t(j * ld + c)]);
                p[size_t(j)] = d * scale;
                mx = std::max(mx, p[size_t(j)]);
            }
            for (auto &x : p)
                sum += (x = std::exp(x - mx));
            for (int64_t c = 0; c < dh; ++c) {
                double ref = 0;
                for (int64_t j = 0; j < m; ++j)
                    ref += p[size_t(j)] / sum * engine::halfToFloat(v[size_t(j * ld + c)]);
                EXPECT_NEAR(o5[size_t(c)], ref, 1e-4) << "dh=" << dh << " m=" << m << " c=" << c;
            }
        }
    }
}

// The encoder's attention over blocks of queries gives the softmax-weighted values of a
// double-precision sum: query counts around its panels of 6 and 16 and up to a whole block,
// key counts around its steps of 6 and passes of 256, one and four panels of 16 columns.
TEST(WhisperVector, BlockAttentionGivesTheWeightedValues)
{
    using engine::whisper::vec::kAttendRows;
    if (!engine::whisper::vec::attendRowsTakes(16))
        GTEST_SKIP() << "no AVX2 on this processor";
    std::mt19937 gen(5);
    std::normal_distribution<float> dist(0.0f, 1.0f);
    for (int64_t dh : {16, 64}) {
        for (int64_t m : {1, 7, 257, 1500}) {
            for (int64_t n : {int64_t(1), int64_t(13), kAttendRows}) {
                SCOPED_TRACE(testing::Message() << "dh=" << dh << " m=" << m << " n=" << n);
                const int64_t ld = dh + 32;
                std::vector<float> q(size_t(n * ld)), k(size_t(m * ld)), v(size_t(m * ld));
                for (auto *x : {&q, &k, &v})
                    for (float &f : *x)
                        f = dist(gen);
                // The values in panels of 16 columns, as attendRows reads them.
                std::vector<float> panels(size_t(m * dh));
                for (int64_t p = 0; p < dh / 16; ++p)
                    for (int64_t j = 0; j < m; ++j)
                        for (int64_t c = 0; c < 16; ++c)
                            panels[size_t((p * m + j) * 16 + c)] = v[size_t(j * ld + p * 16 + c)];
                const float scale = 1.0f / std::sqrt(float(dh));
                std::vector<float> scratch(size_t(engine::whisper::vec::attendRowsScratch(m, dh)), 1e30f);
                std::vector<float> out(size_t(n * ld), -7.0f);
                engine::whisper::vec::attendRows(q.data(), n, k.data(), panels.data(), m, ld, dh, scale,
                                                 scratch.data(), out.data());
                double worst = 0;
                for (int64_t i = 0; i < n; ++i) {
                    std::vector<double> p(static_cast<size_t>(m));
                    double mx = -1e300, sum = 0;
                    for (int64_t j = 0; j < m; ++j) {
                        double d = 0;
                        for (int64_t c = 0; c < dh; ++c)
                            d += double(q[size_t(i * ld + c)]) * k[size_t(j * ld + c)];
                        mx = std::max(mx, p[size_t(j)] = d * scale);
                    }
                    for (double &x : p)
                        sum += (x = std::exp(x - mx));
                    for (int64_t c = 0; c < dh; ++c) {
                        double ref = 0;
                        for (int64_t j = 0; j < m; ++j)
                            ref += p[size_t(j)] / sum * v[size_t(j * ld + c)];
                        worst = std::max(worst, std::abs(ref - out[size_t(i * ld + c)]));
                    }
                    // Columns past the head are left alone.
                    for (int64_t c = dh; c < ld; ++c)
                        ASSERT_EQ(out[size_t(i * ld + c)], -7.0f);
                }
                EXPECT_LE(worst, 1e-4);
            }
        }
    }
}
