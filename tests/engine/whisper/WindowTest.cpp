// Whole windows of the real base model on espeak-ng speech: a window of silence adds no text
// whatever the window before it said, and speech that repeats itself is decoded once.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/RealModel.h"
#include "engine/whisper/RepeatedParagraphs.h"
#include "engine/whisper/WhisperEngine.h"
#include "support/NeedsSetup.h"

using namespace engine::whisper;
using namespace quillmere::test::whisper;

namespace {

constexpr int kThreads = 4;
const char *const kSentence = "The conference will begin when our glorious leader arrives.";

std::string joined(const std::vector<Segment> &segs)
{
    std::string s;
    for (const Segment &g : segs)
        s += (s.empty() ? "" : " ") + g.text;
    return s;
}

class WhisperWindows : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        const std::string model = realModel(why);
        if (model.empty())
            QUILLMERE_NEEDS_SETUP(why);
        if (!haveTool("espeak-ng") || !haveTool("sox"))
            QUILLMERE_NEEDS_SETUP("espeak-ng and sox are needed to make the speech");
        EngineOptions options;
        options.maxThreads = kThreads;
        m_engine = Engine::load(model, options);
    }

    std::unique_ptr<Engine> m_engine;
};

std::vector<float> pause(double seconds, float noiseLevel)
{
    return noiseLevel > 0 ? roomNoise(seconds, noiseLevel, 7) : std::vector<float>(size_t(seconds * 16000), 0.0f);
}

std::vector<float> concat(std::vector<float> a, const std::vector<float> &b)
{
    a.insert(a.end(), b.begin(), b.end());
    return a;
}

} // namespace

// The sentence once, and no word before it: after it the silent window is not read as the
// sentence again (its prompt), before it no word like "you" comes out of the silence, and the
// language is not the one the decoder guesses for the silence.
TEST_F(WhisperWindows, SilentWindowAddsNoText)
{
    struct Case {
        const char *label;
        bool silenceFirst;
        double seconds;
        float noiseLevel; // 0: digital silence
    };
    const Case cases[] = {
        {"sentence, then 30 s of silence", false, 30, 0.0f},
        {"sentence, then 30 s of faint room noise", false, 30, 0.002f},
        {"35 s of silence, then the sentence", true, 35, 0.0f},
        {"35 s of faint room noise, then the sentence", true, 35, 0.001f},
    };
    const std::vector<float> sentence = speak(kSentence);
    ASSERT_FALSE(sentence.empty());
    const std::vector<std::string> said = words(kSentence);
    for (const Case &c : cases) {
        SCOPED_TRACE(c.label);
        const std::vector<float> quiet = pause(c.seconds, c.noiseLevel);
        const std::vector<float> audio = c.silenceFirst ? concat(quiet, sentence) : concat(sentence, quiet);
        const std::string text = joined(m_engine->transcribe(audio.data(), audio.size()));
        std::printf("  %s: %s, %d windows: \"%s\"\n", c.label, m_engine->lastStats().language.c_str(),
                    m_engine->lastStats().windows, text.c_str());
        EXPECT_EQ(m_engine->lastStats().windows, 2);
        const std::vector<std::string> got = words(text);
        EXPECT_LE(wordErrors(said, got), 2u) << text;
        EXPECT_LE(got.size(), said.size()) << text;
        ASSERT_FALSE(got.empty());
        EXPECT_EQ(got.front(), said.front()) << text;
    }
}

// Five times one sentence after 2 s of faint noise (40 s): every time is kept, and the sure
// first decoding of each window stands (the temperature fallback's best of five, which took
// the repetition for a failed decoding, sampled four times the tokens).
TEST_F(WhisperWindows, RepeatedSentenceIsKeptAndDecodedOnce)
{
    constexpr size_t kTimes = 5;
    const std::string sentence = repeatedParagraph(0).substr(repeatedParagraph(0).find(". ") + 2);
    const std::vector<float> speech = speak(sentence);
    ASSERT_FALSE(speech.empty());
    std::vector<float> audio = roomNoise(2.0, 0.001f, 1);
    std::vector<std::string> said;
    for (size_t i = 0; i < kTimes; ++i) {
        audio = concat(concat(audio, speech), roomNoise(1.0, 0.001f, unsigned(2 + i)));
        const std::vector<std::string> w = words(sentence);
        said.insert(said.end(), w.begin(), w.end());
    }
    ASSERT_GT(audio.size(), size_t(16000 * 35));
    const std::string text = joined(m_engine->transcribe(audio.data(), audio.size()));
    const EngineStats st = m_engine->lastStats();
    const std::vector<std::string> got = words(text);
    std::printf("  %d windows, %d tokens sampled, %zu words of %zu: \"%s\"\n", st.windows, st.tokens, got.size(),
                said.size(), text.c_str());
    const std::vector<std::string> marker = {"committee", "met"};
    size_t times = 0;
    for (auto it = got.begin(); (it = std::search(it, got.end(), marker.begin(), marker.end())) != got.end(); ++it)
        ++times;
    EXPECT_EQ(times, kTimes) << text;
    EXPECT_LE(double(wordErrors(said, got)) / double(said.size()), 0.1);
    // About 30 tokens a time and one decoding per window.
    EXPECT_LE(st.tokens, int(kTimes * 30 + 60));
}
