#pragma once
// A dictation of paragraphs that repeat one sentence, after and between faint room noise: the
// speech compresses well, which a decoding-loop test must not take for a loop.
#include <algorithm>
#include <functional>
#include <string>
#include <vector>

#include "engine/whisper/RoomNoise.h"
#include "engine/whisper/WordErrors.h"

namespace quillmere::test::whisper {

inline const std::vector<std::string> &paragraphNumbers()
{
    static const std::vector<std::string> n = {"one", "two", "three", "four"};
    return n;
}

inline std::string repeatedParagraph(size_t index)
{
    return "Paragraph number " + paragraphNumbers().at(index) +
           ". The committee met on Tuesday to discuss the budget for the next year, and agreed to look again at "
           "the rising cost of maintenance.";
}

// Words with the paragraph numbers written as words, as they are spoken.
inline std::vector<std::string> spokenWords(const std::string &text)
{
    std::vector<std::string> w = words(text);
    for (std::string &x : w)
        for (size_t i = 0; i < paragraphNumbers().size(); ++i)
            if (x == std::to_string(i + 1))
                x = paragraphNumbers()[i];
    return w;
}

struct Dictation {
    std::vector<float> audio; // 16 kHz mono
    std::string text;         // what was said
};

// 2 s of noise, then count paragraphs, each followed by 1.5 s of noise; speak turns a text
// into 16 kHz samples (empty on failure: the dictation is then empty too).
inline Dictation repeatedParagraphs(size_t count, const std::function<std::vector<float>(const std::string &)> &speak,
                                    float noiseLevel = 0.001f)
{
    Dictation d;
    d.audio = roomNoise(2.0, noiseLevel, 1);
    for (size_t i = 0; i < count; ++i) {
        const std::string text = repeatedParagraph(i);
        const std::vector<float> speech = speak(text);
        if (speech.empty())
            return {};
        const std::vector<float> gap = roomNoise(1.5, noiseLevel, unsigned(2 + i));
        d.audio.insert(d.audio.end(), speech.begin(), speech.end());
        d.audio.insert(d.audio.end(), gap.begin(), gap.end());
        d.text += (d.text.empty() ? "" : " ") + text;
    }
    return d;
}

// Whether the words hold "number N" for each of the first count paragraphs.
inline bool holdsEveryParagraph(const std::vector<std::string> &w, size_t count, std::string *missing = nullptr)
{
    for (size_t i = 0; i < count; ++i) {
        const std::vector<std::string> marker = {"number", paragraphNumbers()[i]};
        if (std::search(w.begin(), w.end(), marker.begin(), marker.end()) == w.end()) {
            if (missing)
                *missing = paragraphNumbers()[i];
            return false;
        }
    }
    return true;
}

inline double wordErrorRate(const std::vector<std::string> &ref, const std::string &text)
{
    return ref.empty() ? 0.0 : double(wordErrors(ref, spokenWords(text))) / double(ref.size());
}

} // namespace quillmere::test::whisper
