// Whisper base (the test models' CTranslate2 copy, converted by tools/whisper) on speech
// spoken by espeak-ng. Skips when the model packages are not unpacked.
#include <algorithm>
#include <cctype>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <random>
#include <sstream>
#include <string>
#include <vector>
#include <unistd.h>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/GgmlFile.h"
#include "engine/whisper/RealModel.h"
#include "engine/whisper/Tokens.h"
#include "engine/whisper/WhisperEngine.h"
#include "support/NeedsSetup.h"

namespace fs = std::filesystem;
using namespace engine::whisper;
using namespace quillmere::test::whisper;

namespace {

std::string joined(const std::vector<Segment> &segs)
{
    std::string s;
    for (const Segment &g : segs)
        s += (s.empty() ? "" : " ") + g.text;
    return s;
}

class WhisperRealModel : public ::testing::Test {
protected:
    void SetUp() override
    {
        std::string why;
        m_path = realModel(why);
        if (m_path.empty())
            QUILLMERE_NEEDS_SETUP(why);
        if (!haveTool("espeak-ng") || !haveTool("sox"))
            QUILLMERE_NEEDS_SETUP("espeak-ng and sox are needed to make the speech");
        // As on an English desktop.
        EngineOptions options;
        options.desktopLanguage = "en";
        m_engine = Engine::load(m_path, options);
    }

    std::string m_path;
    std::unique_ptr<Engine> m_engine;
};

const char *const kSentences[] = {
    "The weather is nice today, so we will walk to the park.",
    "Please send the report to my manager before Friday.",
    "I would like a cup of coffee with milk and sugar.",
};

} // namespace

// Bound: at most 15 % of the words wrong over the three sentences (espeak's voice is
// robotic; the measured rate is far lower).
TEST_F(WhisperRealModel, ThreeSpokenSentencesStayUnderTheWordErrorBound)
{
    EXPECT_TRUE(m_engine->isMultilingual());
    size_t errors = 0, total = 0;
    for (const char *s : kSentences) {
        const std::vector<float> audio = speak(s);
        ASSERT_FALSE(audio.empty());
        const auto segs = m_engine->transcribe(audio.data(), audio.size());
        const std::string text = joined(segs);
        const auto ref = words(s);
        const size_t e = wordErrors(ref, words(text));
        std::printf("  \"%s\" -> \"%s\" (%zu errors)\n", s, text.c_str(), e);
        errors += e;
        total += ref.size();
        for (const Segment &g : segs)
            EXPECT_EQ(g.text.find("<|"), std::string::npos);
    }
    EXPECT_LE(double(errors) / double(total), 0.15);
}

// Audio longer than one window: every sentence once, in order, nothing lost or doubled
// where the windows meet. Bound: at most 15 % of the words wrong.
TEST_F(WhisperRealModel, LongAudioIsTranscribedWindowAfterWindow)
{
    const std::string text =
        "The weather is nice today, so we will walk to the park. "
        "Please send the report to my manager before Friday. "
        "I would like a cup of coffee with milk and sugar. "
        "The train to the city leaves at nine in the morning. "
        "My sister is a doctor and she works at the hospital. "
        "We bought fresh bread and apples at the market. "
        "The children are playing football in the garden. "
        "Could you please close the window, it is cold in here. "
        "He reads a book every evening before he goes to sleep. "
        "The meeting has been moved to next Tuesday afternoon. "
        "Our dog likes to run along the beach in summer. "
        "She called her mother to wish her a happy birthday. "
        "Turn left at the next corner and you will see the library. "
        "Remember to buy stamps when you go to the post office.";
    const std::vector<float> audio = speak(text);
    ASSERT_GT(audio.size(), size_t(16000 * 35)) << "the speech should be longer than one window";
    const auto segs = m_engine->transcribe(audio.data(), audio.size());
    EXPECT_GE(m_engine->lastStats().windows, 2);
    const std::string got = joined(segs);
    const auto ref = words(text);
    const size_t e = wordErrors(ref, words(got));
    std::printf("  %zu errors in %zu words: \"%s\"\n", e, ref.size(), got.c_str());
    EXPECT_LE(double(e) / double(ref.size()), 0.15);
    for (size_t i = 1; i < segs.size(); ++i)
        EXPECT_GE(segs[i].startMs, segs[i - 1].startMs);
    ASSERT_FALSE(segs.empty());
    EXPECT_LE(segs.back().endMs, int64_t(audio.size() / 16) + 1000);
}

// No invented text: on silence and noise the decoder loops on a short phrase or guesses a
// few words with a likely no-speech token; both are judged silent.
TEST_F(WhisperRealModel, SilenceAndNoiseGiveNoText)
{
    enum class Kind { Silence, Hiss, Hum, Room };
    struct Noise {
        const char *label;
        Kind kind;
        float level;
        double seconds;
    };
    const Noise cases[] = {
        {"silence", Kind::Silence, 0.0f, 5},          {"long silence", Kind::Silence, 0.0f, 20},
        {"faint hiss", Kind::Hiss, 0.001f, 5},        {"hiss", Kind::Hiss, 0.01f, 5},
        {"loud hiss", Kind::Hiss, 0.1f, 5},           {"long loud hiss", Kind::Hiss, 0.1f, 20},
        {"mains hum", Kind::Hum, 0.05f, 5},           {"long faint room noise", Kind::Room, 0.001f, 20},
    };
    for (const Noise &c : cases) {
        SCOPED_TRACE(c.label);
        std::mt19937 rng(1);
        std::normal_distribution<float> n(0.0f, c.level > 0 ? c.level : 1.0f);
        std::vector<float> noise(size_t(16000 * c.seconds), 0.0f);
        if (c.kind == Kind::Room)
            noise = roomNoise(c.seconds, c.level, 1);
        for (size_t i = 0; i < noise.size() && (c.kind == Kind::Hiss || c.kind == Kind::Hum); ++i)
            noise[i] = c.kind == Kind::Hum ? c.level * float(std::sin(2 * M_PI * 50.0 * double(i) / 16000.0)) + 0.1f * n(rng)
                                           : n(rng);
        EXPECT_EQ(joined(m_engine->transcribe(noise.data(), noise.size())), "");
    }
}

// A clip in another language that the detection is sure of keeps its language on an English
// desktop.
TEST_F(WhisperRealModel, OtherLanguagesAreDetectedAndTranscribedAsSpoken)
{
    const std::vector<float> audio =
        speak("Guten Morgen. Kannst du mir bitte sagen, wann der nächste Zug nach Berlin fährt?", "de");
    ASSERT_FALSE(audio.empty());
    const std::string text = joined(m_engine->transcribe(audio.data(), audio.size()));
    std::printf("  -> %s %.2f \"%s\"\n", m_engine->lastStats().language.c_str(), m_engine->lastStats().languageProb,
                text.c_str());
    EXPECT_EQ(m_engine->lastStats().language, "de");
    const auto w = words(text);
    for (const char *word : {"morgen", "berlin"})
        EXPECT_NE(std::find(w.begin(), w.end(), word), w.end()) << word << " in " << text;
}

// English that the detection alone takes for Thai (espeak-ng's British female voice): on an
// English desktop it comes out English, without running through the temperature fallback.
TEST_F(WhisperRealModel, UnsureEnglishComesOutEnglishOnAnEnglishDesktop)
{
    const std::string said = "Can you move the meeting to later this afternoon?";
    const std::vector<float> audio = speak(said, "en-gb+f3");
    ASSERT_FALSE(audio.empty());
    const auto detecting = Engine::load(m_path);
    const std::string alone = joined(detecting->transcribe(audio.data(), audio.size()));
    std::printf("  detection alone: %s %.2f \"%s\"\n", detecting->lastStats().language.c_str(),
                detecting->lastStats().languageProb, alone.c_str());
    ASSERT_NE(detecting->lastStats().language, "en") << "the clip should be one the detection gets wrong";

    const std::string text = joined(m_engine->transcribe(audio.data(), audio.size()));
    const EngineStats st = m_engine->lastStats();
    std::printf("  English desktop: %s %.2f, %d tokens: \"%s\"\n", st.language.c_str(), st.languageProb, st.tokens,
                text.c_str());
    EXPECT_EQ(st.language, "en");
    EXPECT_LE(wordErrors(words(said), words(text)), 3u) << text;
    EXPECT_LE(st.tokens, 40) << "one decoding of a short sentence";
}

// Speech the model cannot read (espeak-ng's Swedish, which it takes for Thai with certainty)
// samples at most twice the tokens its 3.5 s can hold, plus one temperature's best of five,
// instead of every temperature of the fallback.
TEST_F(WhisperRealModel, UnreadableSpeechDoesNotRunThroughEveryTemperature)
{
    const std::vector<float> audio = speak("God morgon, kan du hjälpa mig att hitta biblioteket?", "sv");
    ASSERT_FALSE(audio.empty());
    const std::string text = joined(m_engine->transcribe(audio.data(), audio.size()));
    const EngineStats st = m_engine->lastStats();
    const double seconds = double(audio.size()) / 16000.0;
    std::printf("  %.1f s: %s %.2f, %d tokens: \"%s\"\n", seconds, st.language.c_str(), st.languageProb, st.tokens,
                text.c_str());
    EXPECT_LE(st.tokens, int(6 * (16 + 25 * seconds)));
}

TEST_F(WhisperRealModel, SuppressedTokensMatchTheModelsOwnList)
{
    std::string why;
    std::ifstream cfg(ct2Data(modelsRoot(why), 1) / "config.json");
    const auto j = nlohmann::json::parse(cfg);
    std::vector<int32_t> expected = j.at("suppress_ids").get<std::vector<int32_t>>();
    std::sort(expected.begin(), expected.end());

    GgmlFile f(m_path);
    const SpecialTokens sp = specialTokens(f.hparams().nVocab, f.vocab());
    EXPECT_EQ(suppressedTokens(f.vocab(), sp), expected);
    EXPECT_EQ(sp.space, 220);
}
