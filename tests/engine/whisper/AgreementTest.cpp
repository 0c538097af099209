// Our engine against the reference runtimes, on the same Whisper base weights and on clips
// spoken here by espeak-ng: faster-whisper (the original pipeline on CTranslate2, which pads
// the last window's mel with zeros) and whisper.cpp (which pads it with the log-mel of
// silence). Each padding of ours is held to the runtime that uses it. Skips when the
// runtimes' virtual environment is missing (tools/whisper/setup_reference_venv.sh makes it).
#include <cmath>
#include <cstdio>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "engine/whisper/RealModel.h"
#include "engine/whisper/Reference.h"
#include "engine/whisper/Tokens.h"
#include "engine/whisper/Transcriber.h"
#include "support/NeedsSetup.h"

using namespace engine::whisper;
using namespace quillmere::test::whisper;

namespace {

const char *const kVoices[] = {"en-gb+m3", "en-gb+f3", "en-us+m1", "en-us+f2"};
const char *const kSentences[] = {
    "Turn off the lights in the living room.",
    "We need more milk, eggs and bread.",
    "The bus was late again this morning.",
};
// Two windows: the second is decoded with the first one's text as its prompt.
const char *const kLong =
    "Thank you all for coming today. This afternoon we will look at the results of the survey that we sent "
    "out last month. More than four hundred people answered, which is many more than we expected. Most of "
    "them said that they like the new opening hours, but a lot of them also asked for more parking near the "
    "main entrance. We will discuss what we can do about that after the break. Please keep your questions "
    "until the end, and help yourselves to coffee and biscuits at the back of the room.";

constexpr int kThreads = 4;

struct Clip {
    std::string label, wav;
};

class WhisperAgreement : public ::testing::Test {
protected:
    static void SetUpTestSuite()
    {
        s_model = realModel(s_why);
        if (s_model.empty())
            return;
        if (!haveTool("espeak-ng") || !haveTool("sox")) {
            s_why = "espeak-ng and sox are needed to make the speech";
            s_model.clear();
            return;
        }
        s_python = referencePython(s_why);
        if (s_python.empty())
            return;
        int n = 0;
        for (const char *v : kVoices)
            for (const char *s : kSentences)
                s_clips.push_back({std::string(v) + ": " + s, speakToFile(s, v, "clip" + std::to_string(n++))});
        s_clips.push_back({"en-gb: (long)", speakToFile(kLong, "en-gb", "long")});
        for (const Clip &c : s_clips)
            if (c.wav.empty())
                s_why = "espeak-ng could not speak " + c.label;
    }

    void SetUp() override
    {
        if (s_model.empty() || s_python.empty())
            QUILLMERE_NEEDS_SETUP(s_why);
        ASSERT_TRUE(s_why.empty()) << s_why;
    }

    // The clips through our engine with the given padding.
    struct Ours {
        std::string language;
        float prob = 0;
        std::vector<float> probs;
        std::vector<int32_t> tokens;
        std::string text;
    };
    static std::vector<Ours> runOurs(MelPadding padding)
    {
        EngineOptions o;
        o.maxThreads = kThreads;
        o.padding = padding;
        Transcriber model(s_model, o);
        model.setGreedyOnly(true);
        std::vector<Ours> out;
        for (const Clip &c : s_clips) {
            const std::vector<float> audio = readWav16(c.wav);
            std::string text;
            for (const Segment &s : model.transcribe(audio.data(), audio.size()))
                text += (text.empty() ? "" : " ") + s.text;
            out.push_back({model.lastStats().language, model.lastStats().languageProb, model.languageProbs(),
                           model.lastTokens(), text});
        }
        return out;
    }

    static std::vector<std::string> wavs()
    {
        std::vector<std::string> w;
        for (const Clip &c : s_clips)
            w.push_back(c.wav);
        return w;
    }

    static double probOf(const nlohmann::json &ref, const std::string &code)
    {
        const auto &p = ref.at("language_probs");
        return p.contains(code) ? p.at(code).get<double>() : 0.0;
    }

    static inline std::string s_model, s_python, s_why;
    static inline std::vector<Clip> s_clips;
};

} // namespace

// Zeros: the original pipeline. Our language comes from the transcription's own encoder pass
// on the first window, the original's from a pass of its own on one mel frame more: the same
// language, its probability within 0.05 (the frame moves it by up to 0.041 over the 102 clips
// of bench/whisper/grid.py and the language clips), and where the language agrees the same
// tokens at temperature 0, timestamps included.
TEST_F(WhisperAgreement, ZeroPaddingMatchesTheOriginalPipeline)
{
    const std::string ct2 = ct2Folder(s_python);
    ASSERT_TRUE(fs::exists(fs::path(ct2) / "model.bin")) << "could not join the CTranslate2 parts into " << ct2;
    const auto refs = runReference(s_python, "faster-whisper " + quote(ct2) + " --greedy", wavs(), kThreads);
    const auto ours = runOurs(MelPadding::Zeros);
    for (size_t i = 0; i < s_clips.size(); ++i) {
        SCOPED_TRACE(s_clips[i].label);
        ASSERT_TRUE(refs.count(s_clips[i].wav));
        const nlohmann::json &r = refs.at(s_clips[i].wav);
        std::printf("  %-50.50s ours %s %.3f, faster-whisper %s %.3f: \"%s\"\n", s_clips[i].label.c_str(),
                    ours[i].language.c_str(), ours[i].prob, r.at("language").get<std::string>().c_str(),
                    r.at("language_prob").get<double>(), ours[i].text.c_str());
        EXPECT_NEAR(ours[i].prob, probOf(r, ours[i].language), 0.05);
        if (ours[i].language != r.at("language").get<std::string>()) {
            ADD_FAILURE() << "language " << ours[i].language << ", faster-whisper " << r.at("language").get<std::string>();
            continue;
        }
        EXPECT_EQ(ours[i].tokens, r.at("tokens").get<std::vector<int32_t>>())
            << "ours: " << ours[i].text << "\nfaster-whisper: " << r.at("text").get<std::string>();
    }
}

// Log-mel of silence: whisper.cpp's front end. Every language's probability within 0.05.
// whisper.cpp runs without its flash attention: its half-precision sums alone move unclear
// clips' probabilities by up to 0.08 (the same mel through both of its attentions).
TEST_F(WhisperAgreement, SilencePaddingDetectsLanguagesAsWhisperCpp)
{
    const auto refs =
        runReference(s_python, "whisper.cpp " + quote(s_model) + " --language-only --exact-attention", wavs(),
                     kThreads);
    const auto ours = runOurs(MelPadding::SilenceLogMel);
    for (size_t i = 0; i < s_clips.size(); ++i) {
        SCOPED_TRACE(s_clips[i].label);
        ASSERT_TRUE(refs.count(s_clips[i].wav));
        const nlohmann::json &r = refs.at(s_clips[i].wav);
        std::printf("  %-50.50s ours %s %.3f, whisper.cpp %s %.3f\n", s_clips[i].label.c_str(),
                    ours[i].language.c_str(), ours[i].prob, r.at("language").get<std::string>().c_str(),
                    r.at("language_prob").get<double>());
        EXPECT_EQ(ours[i].language, r.at("language").get<std::string>());
        double worst = 0;
        std::string worstCode;
        for (size_t k = 0; k < ours[i].probs.size(); ++k) {
            const std::string code = languageCode(int32_t(k));
            const double d = std::abs(double(ours[i].probs[k]) - probOf(r, code));
            if (d > worst) {
                worst = d;
                worstCode = code;
            }
        }
        EXPECT_LE(worst, 0.05) << "language " << worstCode;
    }
}
