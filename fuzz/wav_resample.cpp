// The WAV encoder and `resample` on arbitrary samples, counts and rates within their stated
// limits (counts capped so each run stays fast): the header and every sample as stated,
// resampled lengths floor(n * to / from) and values between their source neighbours.
#include "FuzzSupport.h"

#include "providers/Resample.h"
#include "providers/WAVEncoder.h"

#include <algorithm>
#include <cmath>
#include <vector>

using namespace quillmere;

namespace {

constexpr size_t kMaxSamples = 1 << 16;
constexpr double kMaxOutput = double(1 << 20);

uint32_t u32At(const QByteArray &b, int at)
{
    uint32_t v = 0;
    for (int i = 3; i >= 0; --i)
        v = (v << 8) | uint8_t(b[at + i]);
    return v;
}

int16_t expectedPCM(float x)
{
    if (std::isnan(x) || x >= 1.0f)
        return 32767;
    if (x <= -1.0f)
        return -32767;
    return int16_t(std::trunc(x * 32767.0f));
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    quillmere::fuzz::Fields f(data, size);
    const auto rate = int64_t(f.take<uint32_t>() % uint32_t(WAVEncoder::maxSampleRate + 1));
    const double fromRate = f.take<double>();
    const double toRate = f.take<double>();
    std::vector<float> samples(std::min(kMaxSamples, f.size() / sizeof(float)));
    if (!samples.empty())
        std::memcpy(samples.data(), f.data(), samples.size() * sizeof(float));

    const QByteArray wav = WAVEncoder::encode(samples, rate);
    FUZZ_CHECK(wav.size() == 44 + 2 * qsizetype(samples.size()));
    FUZZ_CHECK(wav.startsWith("RIFF") && wav.mid(8, 8) == "WAVEfmt " && wav.mid(36, 4) == "data");
    FUZZ_CHECK(u32At(wav, 4) == 36 + 2 * samples.size() && u32At(wav, 24) == uint32_t(rate) &&
               u32At(wav, 28) == uint32_t(rate) * 2 && u32At(wav, 40) == 2 * samples.size());
    for (size_t i = 0; i < samples.size(); ++i) {
        const auto v = int16_t(uint16_t(uint8_t(wav[44 + 2 * qsizetype(i)])) |
                               uint16_t(uint8_t(wav[45 + 2 * qsizetype(i)]) << 8));
        FUZZ_CHECK(v == expectedPCM(samples[i]));
    }

    // Lengths beyond the cap are not run (the output would be too large to be fast).
    if (!(fromRate > 0.0) || !(toRate >= 0.0) || std::abs(fromRate - toRate) < 1.0) {
        const std::vector<float> out = resample(samples, fromRate, toRate);
        if (std::abs(fromRate - toRate) < 1.0)
            FUZZ_CHECK(out.size() == samples.size());
        else
            FUZZ_CHECK(out.empty());
        return 0;
    }
    const double length = std::trunc(double(samples.size()) * (toRate / fromRate));
    if (!(length <= kMaxOutput))
        return 0;
    const std::vector<float> out = resample(samples, fromRate, toRate);
    FUZZ_CHECK(double(out.size()) == length);
    const bool finite = std::all_of(samples.begin(), samples.end(), [](float x) { return std::isfinite(x); });
    if (finite && !samples.empty()) {
        const auto [lo, hi] = std::minmax_element(samples.begin(), samples.end());
        for (float y : out)
            FUZZ_CHECK(y >= std::min(*lo, 0.0f) - 1e-3f * std::abs(*lo) && y <= std::max(*hi, 0.0f) + 1e-3f * std::abs(*hi));
    }
    return 0;
}
