// A dictation longer than one window whose paragraphs repeat one sentence, after faint room
// noise: every paragraph must come back. Whisper base, espeak-ng speech; faster-whisper on the
// same file when the reference runtimes are there.
#include <cstdio>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "engine/whisper/RealModel.h"
#include "engine/whisper/Reference.h"
#include "engine/whisper/RepeatedParagraphs.h"
#include "engine/whisper/WhisperEngine.h"
#include "support/NeedsSetup.h"

using namespace engine::whisper;
using namespace quillmere::test::whisper;

TEST(WhisperLongDictation, ParagraphsRepeatingOneSentenceAfterNoiseAreAllKept)
{
    constexpr int kThreads = 4;
    constexpr size_t kParagraphs = 3;
    std::string why;
    const std::string model = realModel(why);
    if (model.empty())
        QUILLMERE_NEEDS_SETUP(why);
    if (!haveTool("espeak-ng") || !haveTool("sox"))
        QUILLMERE_NEEDS_SETUP("espeak-ng and sox are needed to make the speech");

    const Dictation d = repeatedParagraphs(kParagraphs, [](const std::string &t) { return speak(t); });
    ASSERT_GT(d.audio.size(), size_t(16000 * 30)) << "the dictation should be longer than one window";
    const std::vector<std::string> ref = spokenWords(d.text);

    EngineOptions options;
    options.maxThreads = kThreads;
    const auto engine = Engine::load(model, options);
    std::string text;
    for (const Segment &s : engine->transcribe(d.audio.data(), d.audio.size()))
        text += (text.empty() ? "" : " ") + s.text;
    const double ours = wordErrorRate(ref, text);
    std::printf("  ours: word error rate %.3f: \"%s\"\n", ours, text.c_str());
    std::string missing;
    EXPECT_TRUE(holdsEveryParagraph(spokenWords(text), kParagraphs, &missing)) << "paragraph " << missing;
    EXPECT_LE(ours, 0.1);

    const std::string py = referencePython(why);
    if (py.empty()) {
        std::printf("  no comparison with faster-whisper: %s\n", why.c_str());
        return;
    }
    const std::string wav = (speechDir() / "paragraphs.wav").string();
    ASSERT_TRUE(writeWav16(wav, d.audio));
    // Its defaults (beam search, temperature fallback): greedy decoding alone repeats the last
    // paragraph into the noise after it.
    const auto refs = runReference(py, "faster-whisper " + quote(ct2Folder(py)), {wav}, kThreads);
    ASSERT_TRUE(refs.count(wav));
    const std::string theirs = refs.at(wav).at("text").get<std::string>();
    const double fw = wordErrorRate(ref, theirs);
    std::printf("  faster-whisper: word error rate %.3f: \"%s\"\n", fw, theirs.c_str());
    EXPECT_LE(ours, fw + 0.03);
}
