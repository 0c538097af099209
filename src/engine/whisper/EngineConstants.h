#pragma once
// The constants and small helpers that the engine's stages share (internal to the engine).
#include <chrono>
#include <cstdint>
#include <limits>
#include <string>
#include <vector>

#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

using Clock = std::chrono::steady_clock;

inline double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kLnEps = 1e-5f;

// Decoding defaults of the reference transcriber.
constexpr float kTemperatures[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
constexpr int kBestOf = 5;
constexpr double kCompressionRatioThreshold = 2.4;
constexpr double kLogprobThreshold = -1.0;
constexpr double kNoSpeechThreshold = 0.6;
// A first decoding at least this sure of itself that repeats whole phrases is taken as said.
constexpr double kSureLogprob = -0.5;
constexpr int kMaxInitialTimestamp = 50; // 1 s in 20 ms steps
constexpr int kInputStride = 2;          // mel frames per encoder position
constexpr int64_t kMsPerTimestamp = 20;
constexpr int64_t kDenseRows = 64;       // from this many activation rows on: denseProduct
// Tokens a window of speech can need: fast speech in the scripts that take the most tokens
// per second stays far below this rate; decoding past it is a loop or a repeated prompt.
constexpr int kBudgetTokens = 16;
constexpr int kBudgetTokensPerSecond = 25;
constexpr int kFallbackSamples = 2;
// How much likelier than the desktop's language a detected language must be to be taken.
constexpr float kDesktopPrior = 2.0f;

void layerNorm(const float *x, int64_t n, int64_t d, const Norm &nrm, float *y);
// The text tokens (timestamps left out).
std::vector<int32_t> textTokens(const std::vector<int32_t> &tokens, int32_t timestampBegin);
std::string trim(const std::string &s);
// How well the text compresses (zlib): decoded loops compress far better than speech.
double compressionRatio(const std::string &text);
bool isShortLoop(const std::vector<int32_t> &tokens, int32_t timestampBegin);

} // namespace engine::whisper
