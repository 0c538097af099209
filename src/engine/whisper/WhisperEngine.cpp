#include "engine/whisper/WhisperEngine.h"

#include <algorithm>
#include <cctype>
#include <mutex>
#include <random>

#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Loudness.h"
#include "engine/whisper/WhisperModel.h"

namespace engine::whisper {

namespace {

int tokenBudget(int64_t frames)
{
    return kBudgetTokens + int((frames * kHop * kBudgetTokensPerSecond + kSampleRate - 1) / kSampleRate);
}

} // namespace

std::vector<Segment> WhisperModel::transcribe(const float *samples, std::size_t count)
{
    std::lock_guard lock(m_busy); // the scratch buffers serve one transcription at a time
    m_stats = {};
    std::vector<Segment> out;
    if (count == 0)
        return out;
    if (!samples)
        throw Error("no samples to transcribe");

    const Loudness loudness(samples, count);
    auto t0 = Clock::now();
    const MelSpectrogram mel = m_mel.compute(samples, count, m_pool, m_threads);
    m_stats.melMs = msSince(t0);

    std::mt19937 rng(12345);
    std::vector<float> window(size_t(m_hp.nMels) * kWindowFrames);
    std::vector<int32_t> allTokens;
    size_t promptResetSince = 0;
    const int64_t contentFrames = mel.contentFrames;
    const int32_t tb = m_sp.timestampBegin;
    int64_t seek = 0;
    m_language = -1;
    m_languageProbs.clear();
    m_lastTokens.clear();

    while (seek < contentFrames) {
        const int64_t segmentSize = std::min<int64_t>(kWindowFrames, contentFrames - seek);
        const int64_t offsetMs = seek * kHop * 1000 / kSampleRate;
        const int64_t durationMs = segmentSize * kHop * 1000 / kSampleRate;
        mel.window(seek, segmentSize, window.data(), m_padding);

        auto te = Clock::now();
        encode(window.data());
        m_stats.encoderMs += msSince(te);
        ++m_stats.windows;
        auto td = Clock::now();
        const std::vector<float> start = startLogits();
        const bool languageHere = m_sp.multilingual && m_language < 0;
        if (languageHere) {
            // The language of the first window with speech, read from its own encoder pass.
            auto tl = Clock::now();
            m_language = detectLanguage(start);
            m_stats.languageMs += msSince(tl);
        }
        WindowAudio audio;
        audio.noSpeechProb = noSpeechProb(start);
        const size_t from = size_t(seek) * kHop, to = std::min(count, size_t(seek + segmentSize) * kHop);
        audio.quiet = loudness.loudestIn(from, to) < kQuietRatio * loudness.loudest();

        const std::vector<int32_t> prompt(allTokens.begin() + std::ptrdiff_t(promptResetSince), allTokens.end());
        // A quiet window the model hears no speech in is silent whatever a decoding would say.
        const bool silentAudio = audio.quiet && audio.noSpeechProb > kNoSpeechThreshold;
        const DecodeResult r = silentAudio ? DecodeResult{} : decodeWithFallback(prompt, audio, tokenBudget(segmentSize), rng);
        m_stats.decoderMs += msSince(td);

        if (silentAudio || judgedSilent(r, audio, prompt)) {
            if (languageHere)
                m_language = -1; // the language of silence is no one's
            seek += segmentSize;
            continue;
        }

        const std::vector<int32_t> &tok = r.tokens;
        std::vector<Segment> current;
        std::vector<std::vector<int32_t>> currentTokens;
        auto addSegment = [&](int64_t startMs, int64_t endMs, std::vector<int32_t> toks) {
            Segment s;
            s.startMs = startMs;
            s.endMs = endMs;
            s.text = trim(decodeText(m_file.vocab(), m_sp, toks.data(), toks.size()));
            current.push_back(std::move(s));
            currentTokens.push_back(std::move(toks));
        };
        auto isTs = [&](size_t i) { return tok[i] >= tb; };
        const size_t nt = tok.size();
        const bool singleEnding = nt >= 2 && !isTs(nt - 2) && isTs(nt - 1);
        std::vector<size_t> slices;
        for (size_t i = 1; i < nt; ++i)
            if (isTs(i - 1) && isTs(i))
                slices.push_back(i);
        if (!slices.empty()) {
            if (singleEnding)
                slices.push_back(nt);
            size_t last = 0;
            for (size_t cur : slices) {
                std::vector<int32_t> part(tok.begin() + std::ptrdiff_t(last), tok.begin() + std::ptrdiff_t(cur));
                const int64_t s = part.front() >= tb ? part.front() - tb : 0;
                const int64_t e = part.back() >= tb ? part.back() - tb : s;
                addSegment(offsetMs + s * kMsPerTimestamp, offsetMs + e * kMsPerTimestamp, std::move(part));
                last = cur;
            }
            if (singleEnding) {
                seek += segmentSize;
            } else {
                const int64_t lastTs = tok[last - 1] - tb;
                seek += lastTs > 0 ? lastTs * kInputStride : segmentSize;
            }
        } else {
            int64_t dur = durationMs;
            int32_t lastTsTok = -1;
            for (int32_t t : tok)
                if (t >= tb)
                    lastTsTok = t;
            if (lastTsTok >= 0 && lastTsTok != tb)
                dur = int64_t(lastTsTok - tb) * kMsPerTimestamp;
            addSegment(offsetMs, offsetMs + dur, tok);
            seek += segmentSize;
        }

        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i].startMs == current[i].endMs || current[i].text.empty())
                continue;
            allTokens.insert(allTokens.end(), currentTokens[i].begin(), currentTokens[i].end());
            out.push_back(std::move(current[i]));
        }
        if (r.temperature > 0.5f)
            promptResetSince = allTokens.size();
    }
    m_lastTokens = std::move(allTokens);
    return out;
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
    return std::make_unique<WhisperModel>(modelPath, options);
}

} // namespace engine::whisper
