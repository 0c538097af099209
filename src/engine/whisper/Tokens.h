#pragma once
// Whisper's special token ids, the token sets its decoder suppresses, and byte decoding.
#include <cstdint>
#include <string>
#include <vector>

namespace engine::whisper {

struct SpecialTokens {
    int32_t eot = 0;
    int32_t sot = 0;
    int32_t firstLanguage = 0;
    int32_t languageCount = 0;
    int32_t translate = 0;
    int32_t transcribe = 0;
    int32_t startOfLm = 0;
    int32_t startOfPrev = 0;
    int32_t noSpeech = 0;
    int32_t noTimestamps = 0;
    int32_t timestampBegin = 0;
    int32_t space = -1; // the single " " token, -1 when the vocabulary has none
    bool multilingual = false;
};

// Ids as the model's vocabulary size lays them out (English-only, multilingual, or the
// 128-band models with one more language).
SpecialTokens specialTokens(int32_t nVocab, const std::vector<std::string> &vocab);

// The code of the i-th language token ("en", "zh", ...); empty past the known languages.
std::string languageCode(int32_t index);
// The index of a language code, -1 when Whisper does not know it.
int32_t languageIndex(const std::string &code);

// Symbols and speaker marks that are never speech, plus the task and start tokens
// the decoder must not produce: sorted, unique.
std::vector<int32_t> suppressedTokens(const std::vector<std::string> &vocab, const SpecialTokens &sp);

// Concatenated bytes of the text tokens (ids below eot), with invalid UTF-8 replaced.
std::string decodeText(const std::vector<std::string> &vocab, const SpecialTokens &sp,
                       const int32_t *tokens, size_t count);

// Replaces invalid UTF-8 sequences by U+FFFD.
std::string sanitizeUtf8(const std::string &in);

} // namespace engine::whisper
