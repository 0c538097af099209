#include <algorithm>
#include <limits>
#include <zlib.h>

#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

double compressionRatio(const std::string &text)
{
    if (text.empty())
        return 0.0;
    uLongf len = compressBound(uLong(text.size()));
    std::vector<Bytef> buf(len);
    if (compress2(buf.data(), &len, reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || len == 0)
        return 0.0;
    return double(text.size()) / double(len);
}

// A repetition loop of the decoder: one run of at most kLoopUnit text tokens repeated back
// to back at least kLoopRepeats times, over at least half of the text (timestamps left out).
// Speech that repeats itself repeats whole phrases, far longer than the unit.
constexpr size_t kLoopUnit = 16;
constexpr size_t kLoopRepeats = 4;

bool isShortLoop(const std::vector<int32_t> &tokens, int32_t timestampBegin)
{
    const std::vector<int32_t> text = textTokens(tokens, timestampBegin);
    const size_t n = text.size();
    for (size_t unit = 1; unit <= kLoopUnit && unit * kLoopRepeats <= n; ++unit) {
        size_t run = 0; // positions so far that equal the one a unit earlier
        for (size_t i = unit; i < n; ++i) {
            run = text[i] == text[i - unit] ? run + 1 : 0;
            const size_t span = run + unit;
            if (span >= unit * kLoopRepeats && 2 * span >= n)
                return true;
        }
    }
    return false;
}

bool Transcriber::judgedSilent(const DecodeResult &r, const WindowAudio &audio, const std::vector<int32_t> &prompt) const
{
    // The window's audio alone makes the no-speech token likely, and the text is unsure, a
    // repetition loop or longer than the audio can hold (on noise the decoder loops on one
    // short phrase), or the window is quiet beside the recording's speech, or the text only
    // repeats the end of the prompt (after speech, silence is read as the previous text again).
    if (audio.noSpeechProb <= kNoSpeechThreshold)
        return false;
    if (r.avgLogprob <= kLogprobThreshold || r.shortLoop || r.overlong || audio.quiet)
        return true;
    const std::vector<int32_t> text = textTokens(r.tokens, m_sp.timestampBegin);
    const std::vector<int32_t> before = textTokens(prompt, m_sp.timestampBegin);
    return !text.empty() && text.size() <= before.size() && std::equal(text.rbegin(), text.rend(), before.rbegin());
}

DecodeResult Transcriber::decodeWithFallback(const std::vector<int32_t> &prompt, const WindowAudio &audio, int maxTokens,
                                              std::mt19937 &rng)
{
    std::vector<int32_t> initial;
    if (!prompt.empty()) {
        initial.push_back(m_sp.startOfPrev);
        const size_t keep = std::min(prompt.size(), size_t(m_hp.nTextCtx / 2 - 1));
        initial.insert(initial.end(), prompt.end() - std::ptrdiff_t(keep), prompt.end());
    }
    const int64_t sotIndex = int64_t(initial.size());
    initial.push_back(m_sp.sot);
    if (m_sp.multilingual) {
        initial.push_back(m_language);
        initial.push_back(m_sp.transcribe);
    }

    auto repeats = [](const DecodeResult &r) {
        return r.compression > kCompressionRatioThreshold || r.shortLoop || r.overlong;
    };
    auto unsure = [](const DecodeResult &r) { return r.avgLogprob < kLogprobThreshold; };
    // A confident repetition at two temperatures in a row is what was said (phrases spoken
    // again and again), not a loop of the decoder: sampling does not break it.
    auto spokenRepetition = [&](const DecodeResult &r) {
        return repeats(r) && !unsure(r) && !r.shortLoop && !r.overlong;
    };
    std::vector<DecodeResult> failed;
    // The fallback samples at most kFallbackSamples times the tokens one decoding may take:
    // audio the model cannot read does not run away through every temperature.
    const size_t allowance = size_t(kFallbackSamples * std::min(maxTokens, m_hp.nTextCtx / 2));
    size_t spent = 0;
    for (float t : kTemperatures) {
        if ((m_greedyOnly && t > 0.0f) || spent >= allowance)
            break;
        DecodeResult result;
        if (t == 0.0f) {
            result = decodeOnce(initial, sotIndex, t, maxTokens, rng);
            spent += result.tokens.size() + 1;
        } else {
            double bestScore = -std::numeric_limits<double>::infinity();
            for (int i = 0; i < kBestOf; ++i) {
                DecodeResult c = decodeOnce(initial, sotIndex, t, maxTokens, rng);
                spent += c.tokens.size() + 1;
                const double score = c.sumLogprob / double(std::max<size_t>(c.tokens.size(), 1));
                if (score > bestScore) {
                    bestScore = score;
                    result = std::move(c);
                }
            }
        }
        // Fluent and sure: done. Judged silent: noise is not sampled into text at a higher
        // temperature.
        if ((!repeats(result) && !unsure(result)) || judgedSilent(result, audio, prompt))
            return result;
        // A sure first decoding that repeats whole phrases, ended by the end of text, is speech
        // said again (the decoder's loops run short units or on to the budget).
        if (t == 0.0f && spokenRepetition(result) && result.avgLogprob >= kSureLogprob)
            return result;
        if (spokenRepetition(result) && !failed.empty() && spokenRepetition(failed.back())) {
            if (failed.back().avgLogprob > result.avgLogprob)
                result = std::move(failed.back());
            result.temperature = t;
            return result;
        }
        failed.push_back(std::move(result));
    }
    // Every temperature failed: the likeliest result that does not repeat itself, else the
    // likeliest, reported with the last temperature (it decides whether the prompt restarts).
    const bool anyFluent = std::any_of(failed.begin(), failed.end(), [&](const DecodeResult &d) { return !repeats(d); });
    size_t best = failed.size();
    for (size_t i = 0; i < failed.size(); ++i)
        if ((!anyFluent || !repeats(failed[i])) &&
            (best == failed.size() || failed[i].avgLogprob > failed[best].avgLogprob))
            best = i;
    DecodeResult chosen = std::move(failed[best]);
    chosen.temperature = failed.back().temperature;
    return chosen;
}

} // namespace engine::whisper
