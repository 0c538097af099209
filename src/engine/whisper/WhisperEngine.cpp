#include "engine/whisper/WhisperEngine.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Loudness.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

namespace {

int tokenBudget(int64_t frames)
{
    return kBudgetTokens + int((frames * kHop * kBudgetTokensPerSecond + kSampleRate - 1) / kSampleRate);
}

} // namespace

std::vector<Segment> Transcriber::transcribe(const float *samples, std::size_t count)
{
    std::lock_guard lock(m_busy); // the scratch buffers serve one transcription at a time
    m_stats = {};
    std::vector<Segment> out;
    if (count == 0)
        return out;
    if (!samples)
        throw Error("no samples to transcribe");
    m_language = -1;
    m_languageProbs.clear();
    m_lastTokens.clear();

    // The log-mel spectrogram of the whole recording, and how loud it is stretch by stretch.
    const Loudness loudness(samples, count);
    auto t0 = Clock::now();
    const MelSpectrogram mel = m_mel.compute(samples, count, m_pool, m_threads);
    m_stats.melMs = msSince(t0);

    std::mt19937 rng(12345);
    std::vector<float> window(size_t(m_hp.nMels) * kWindowFrames);
    std::vector<int32_t> allTokens; // of the segments kept: the next window's prompt
    size_t promptResetSince = 0;
    int64_t seek = 0;
    // Window after window, from where the last one's speech ended.
    while (seek < mel.contentFrames) {
        const int64_t frames = std::min<int64_t>(kWindowFrames, mel.contentFrames - seek);
        // Encode the window.
        mel.window(seek, frames, window.data(), m_padding);
        auto te = Clock::now();
        encode(window.data());
        m_stats.encoderMs += msSince(te);
        ++m_stats.windows;

        // What its audio says on its own: the language (of the first window with speech), the
        // no-speech probability, how loud it is.
        auto td = Clock::now();
        const bool languageHere = m_sp.multilingual && m_language < 0;
        const WindowAudio audio = hearWindow(loudness, seek, frames, count, languageHere);

        // Decode it, with the text kept so far as its prompt and the temperature fallback.
        const std::vector<int32_t> prompt(allTokens.begin() + std::ptrdiff_t(promptResetSince), allTokens.end());
        // A quiet window the model hears no speech in is silent whatever a decoding would say.
        const bool silentAudio = audio.quiet && audio.noSpeechProb > kNoSpeechThreshold;
        const DecodeResult r = silentAudio ? DecodeResult{} : decodeWithFallback(prompt, audio, tokenBudget(frames), rng);
        m_stats.decoderMs += msSince(td);
        if (silentAudio || judgedSilent(r, audio, prompt)) {
            if (languageHere)
                m_language = -1; // the language of silence is no one's
            seek += frames;
            continue;
        }

        // Cut the tokens into timed segments; keep those with text, go on from where they end.
        WindowSegments ws = segmentWindow(r.tokens, seek, frames);
        for (size_t i = 0; i < ws.segments.size(); ++i) {
            if (ws.segments[i].startMs == ws.segments[i].endMs || ws.segments[i].text.empty())
                continue;
            allTokens.insert(allTokens.end(), ws.tokens[i].begin(), ws.tokens[i].end());
            out.push_back(std::move(ws.segments[i]));
        }
        seek += ws.advance;
        // A decoding that needed a high temperature is no prompt for the next window.
        if (r.temperature > 0.5f)
            promptResetSince = allTokens.size();
    }
    m_lastTokens = std::move(allTokens);
    return out;
}

WindowAudio Transcriber::hearWindow(const Loudness &loudness, int64_t seek, int64_t frames, size_t count,
                                    bool detectLanguageHere)
{
    // The decoder step after the start token serves the language detection too.
    auto tl = Clock::now();
    const std::vector<float> start = startLogits();
    if (detectLanguageHere) {
        m_language = detectLanguage(start);
        m_stats.languageMs += msSince(tl);
    }
    WindowAudio audio;
    audio.noSpeechProb = noSpeechProb(start);
    const size_t from = size_t(seek) * kHop, to = std::min(count, size_t(seek + frames) * kHop);
    audio.quiet = loudness.loudestIn(from, to) < kQuietRatio * loudness.loudest();
    return audio;
}

std::string languageOfLocale(const std::string &locale)
{
    std::string code;
    for (char c : locale) {
        if (c == '_' || c == '-' || c == '.' || c == '@')
            break;
        code += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // The C locale's messages are English.
    if (code == "c" || code == "posix")
        return "en";
    // Locale codes that Whisper spells otherwise.
    if (code == "nb")
        code = "no";
    else if (code == "iw")
        code = "he";
    else if (code == "jv")
        code = "jw";
    return languageIndex(code) >= 0 ? code : std::string();
}

std::unique_ptr<Engine> Engine::load(const std::string &modelPath, const EngineOptions &options)
{
    return std::make_unique<Transcriber>(modelPath, options);
}

} // namespace engine::whisper
