// A dictation longer than one window whose paragraphs repeat one sentence, after faint room
// noise: every paragraph must come back. Repeated speech compresses well, so a rule that
// takes a high compression ratio for a decoding loop drops it. Whisper base, espeak-ng speech;
// faster-whisper on the same file when the reference runtimes are there.
#include <algorithm>
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/RealModel.h"
#include "engine/whisper/Reference.h"
#include "engine/whisper/WhisperEngine.h"

using namespace engine::whisper;
using namespace quillmere::test::whisper;

namespace {

constexpr int kThreads = 4;
constexpr float kNoiseLevel = 0.001f;
const char *const kNumbers[] = {"one", "two", "three"};

std::string paragraph(const char *number)
{
    return std::string("Paragraph number ") + number +
           ". The committee met on Tuesday to discuss the budget for the next year, and agreed to look again at "
           "the rising cost of maintenance.";
}

// Words with numbers written as words, as the paragraphs are spoken.
std::vector<std::string> spokenWords(const std::string &text)
{
    std::vector<std::string> w = words(text);
    for (std::string &x : w)
        for (size_t i = 0; i < std::size(kNumbers); ++i)
            if (x == std::to_string(i + 1))
                x = kNumbers[i];
    return w;
}

double errorRate(const std::vector<std::string> &ref, const std::string &text)
{
    return double(wordErrors(ref, spokenWords(text))) / double(ref.size());
}

} // namespace

TEST(WhisperLongDictation, ParagraphsRepeatingOneSentenceAfterNoiseAreAllKept)
{
    std::string why;
    const std::string model = realModel(why);
    if (model.empty())
        GTEST_SKIP() << why;
    if (!haveTool("espeak-ng") || !haveTool("sox"))
        GTEST_SKIP() << "espeak-ng and sox are needed to make the speech";

    // 2 s of noise, then the paragraphs with 1.5 s of noise after each: over 30 s.
    std::vector<float> audio = roomNoise(2.0, kNoiseLevel, 1);
    std::string said;
    for (size_t i = 0; i < std::size(kNumbers); ++i) {
        const std::string text = paragraph(kNumbers[i]);
        const std::vector<float> speech = speak(text);
        ASSERT_FALSE(speech.empty());
        const std::vector<float> gap = roomNoise(1.5, kNoiseLevel, unsigned(2 + i));
        audio.insert(audio.end(), speech.begin(), speech.end());
        audio.insert(audio.end(), gap.begin(), gap.end());
        said += (said.empty() ? "" : " ") + text;
    }
    ASSERT_GT(audio.size(), size_t(16000 * 30)) << "the dictation should be longer than one window";
    const std::vector<std::string> ref = spokenWords(said);

    EngineOptions options;
    options.maxThreads = kThreads;
    const auto engine = Engine::load(model, options);
    std::string text;
    for (const Segment &s : engine->transcribe(audio.data(), audio.size()))
        text += (text.empty() ? "" : " ") + s.text;
    const double ours = errorRate(ref, text);
    std::printf("  ours: word error rate %.3f: \"%s\"\n", ours, text.c_str());
    for (const char *n : kNumbers) {
        const std::vector<std::string> w = spokenWords(text);
        const std::vector<std::string> marker = {"number", n};
        EXPECT_NE(std::search(w.begin(), w.end(), marker.begin(), marker.end()), w.end()) << "paragraph " << n;
    }
    EXPECT_LE(ours, 0.1);

    const std::string py = referencePython(why);
    if (py.empty()) {
        std::printf("  no comparison with faster-whisper: %s\n", why.c_str());
        return;
    }
    const std::string wav = (speechDir() / "paragraphs.wav").string();
    ASSERT_TRUE(writeWav16(wav, audio));
    // Its defaults (beam search, temperature fallback): greedy decoding alone repeats the last
    // paragraph into the noise after it.
    const auto refs = runReference(py, "faster-whisper " + quote(ct2Folder(py)), {wav}, kThreads);
    ASSERT_TRUE(refs.count(wav));
    const std::string theirs = refs.at(wav).at("text").get<std::string>();
    const double fw = errorRate(ref, theirs);
    std::printf("  faster-whisper: word error rate %.3f: \"%s\"\n", fw, theirs.c_str());
    EXPECT_LE(ours, fw + 0.03);
}
