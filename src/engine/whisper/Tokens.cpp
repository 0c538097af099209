/*
 * Derives the special token ids from the vocabulary size, lists the tokens to suppress, maps
 * language codes to indices and back, and turns token ids into text. The ids from specialTokens
 * come first, since the suppression list and the decoder both use eot as the border between text
 * tokens and special ones. Decoded bytes pass through sanitizeUtf8 before they are returned.
 */
#include "engine/whisper/Tokens.h"

#include <algorithm>
#include <unordered_map>

namespace engine::whisper {

SpecialTokens specialTokens(int32_t nVocab, const std::vector<std::string> &vocab)
{
    SpecialTokens s;
    // A vocabulary of 51865 gives eot 50257, first language 50259, 99 languages, translate 50358
    // and timestampBegin 50364.
    s.multilingual = nVocab >= 51865;
    s.eot = s.multilingual ? 50257 : 50256;
    s.sot = s.eot + 1;
    s.firstLanguage = s.sot + 1;
    // 51864: English only; 51865: 99 languages; 51866: 100 languages.
    s.languageCount = s.multilingual ? nVocab - 51765 - 1 : 0;
    s.translate = s.multilingual ? s.firstLanguage + s.languageCount : 50357;
    s.transcribe = s.translate + 1;
    s.startOfLm = s.translate + 2;
    s.startOfPrev = s.translate + 3;
    s.noSpeech = s.translate + 4;
    s.noTimestamps = s.translate + 5;
    s.timestampBegin = s.translate + 6;
    for (size_t i = 0; i < vocab.size() && i < size_t(s.eot); ++i) {
        if (vocab[i] == " ") {
            s.space = int32_t(i);
            break;
        }
    }
    return s;
}

namespace {
// In the order of the language tokens.
const char *const kLanguageCodes[] = {
    "en", "zh", "de", "es", "ru", "ko", "fr", "ja", "pt", "tr", "pl", "ca", "nl", "ar", "sv", "it", "id",
    "hi", "fi", "vi", "he", "uk", "el", "ms", "cs", "ro", "da", "hu", "ta", "no", "th", "ur", "hr", "bg",
    "lt", "la", "mi", "ml", "cy", "sk", "te", "fa", "lv", "bn", "sr", "az", "sl", "kn", "et", "mk", "br",
    "eu", "is", "hy", "ne", "mn", "bs", "kk", "sq", "sw", "gl", "mr", "pa", "si", "km", "sn", "yo", "so",
    "af", "oc", "ka", "be", "tg", "sd", "gu", "am", "yi", "lo", "uz", "fo", "ht", "ps", "tk", "nn", "mt",
    "sa", "lb", "my", "bo", "tl", "mg", "as", "tt", "haw", "ln", "ha", "ba", "jw", "su", "yue"};
constexpr int32_t kLanguageCount = int32_t(sizeof(kLanguageCodes) / sizeof(kLanguageCodes[0]));
} // namespace

std::string languageCode(int32_t index)
{
    return index >= 0 && index < kLanguageCount ? kLanguageCodes[index] : std::string();
}

// The match is exact, and an unknown code gives -1. The table holds 100 codes, so "yue" gives 99,
// one past the last index of a vocabulary with 99 languages.
int32_t languageIndex(const std::string &code)
{
    for (int32_t i = 0; i < kLanguageCount; ++i)
        if (code == kLanguageCodes[i])
            return i;
    return -1;
}

std::vector<int32_t> suppressedTokens(const std::vector<std::string> &vocab, const SpecialTokens &sp)
{
    std::unordered_map<std::string, int32_t> ids;
    // emplace keeps the lowest id if an entry occurs twice. Stopping at eot keeps special tokens
    // out of the lookups.
    for (size_t i = 0; i < vocab.size() && i < size_t(sp.eot); ++i)
        ids.emplace(vocab[i], int32_t(i));

    std::vector<int32_t> out;
    // Adds a string only if it is one token in full; a symbol that the vocabulary splits is
    // skipped.
    auto exact = [&](const std::string &s) {
        auto it = ids.find(s);
        if (it != ids.end())
            out.push_back(it->second);
    };
    // First token of a byte string: the longest vocabulary entry it starts with.
    auto first = [&](const std::string &s) {
        // Prefixes are cut by bytes, so one may end inside a multi-byte character, as vocabulary
        // entries can.
        for (size_t n = s.size(); n > 0; --n) {
            auto it = ids.find(s.substr(0, n));
            if (it != ids.end()) {
                out.push_back(it->second);
                return;
            }
        }
    };

    static const char *const kSymbols[] = {
        "\"", "#", "(", ")", "*", "+", "/", ":", ";", "<", "=", ">", "@", "[", "\\", "]", "^",
        "_", "`", "{", "|", "}", "~", "\u300c", "\u300d", "\u300e", "\u300f", "<<", ">>", "<<<",
        ">>>", "--", "---", "-(", "-[", "('", "(\"", "((", "))", "(((", ")))", "[[", "]]", "{{",
        "}}", "\u266a\u266a", "\u266a\u266a\u266a"};
    static const char *const kMusic[] = {"\u2669", "\u266a", "\u266b", "\u266c", "\u266d", "\u266e", "\u266f"};

    first(" -");
    first(" '");
    for (const char *s : kSymbols) {
        exact(s);
        exact(std::string(" ") + s);
    }
    for (const char *s : kMusic) {
        first(s);
        first(std::string(" ") + s);
    }
    out.insert(out.end(), {sp.translate, sp.transcribe, sp.sot, sp.startOfPrev, sp.startOfLm, sp.noSpeech});
    // Music symbols can share a first token, so duplicates are expected; unique removes only
    // neighbours and needs the sort.
    std::sort(out.begin(), out.end());
    out.erase(std::unique(out.begin(), out.end()), out.end());
    return out;
}

std::string sanitizeUtf8(const std::string &in)
{
    std::string out;
    out.reserve(in.size());
    const auto *p = reinterpret_cast<const unsigned char *>(in.data());
    const size_t n = in.size();
    size_t i = 0;
    while (i < n) {
        const unsigned char c = p[i];
        size_t len = 0;
        uint32_t cp = 0;
        if (c < 0x80) {
            len = 1;
            cp = c;
        } else if ((c & 0xE0) == 0xC0) {
            len = 2;
            cp = c & 0x1F;
        } else if ((c & 0xF0) == 0xE0) {
            len = 3;
            cp = c & 0x0F;
        } else if ((c & 0xF8) == 0xF0) {
            len = 4;
            cp = c & 0x07;
        }
        // A stray continuation byte leaves len at 0, and a sequence cut off by the end of the
        // input fails before its missing bytes are read.
        bool ok = len > 0 && i + len <= n;
        for (size_t k = 1; ok && k < len; ++k) {
            if ((p[i + k] & 0xC0) != 0x80)
                ok = false;
            else
                cp = (cp << 6) | (p[i + k] & 0x3F);
        }
        if (ok) {
            // Indexed by length, the minimum rejects overlong forms: C0 80 decodes to 0, below
            // 0x80. Surrogates and values over 0x10FFFF fail too.
            static const uint32_t kMin[] = {0, 0, 0x80, 0x800, 0x10000};
            ok = cp >= kMin[len] && cp <= 0x10FFFF && !(cp >= 0xD800 && cp <= 0xDFFF);
        }
        if (ok) {
            out.append(in, i, len);
            i += len;
        } else {
            // Only one byte is skipped, so a valid character after a broken one survives: E2 82 41
            // gives two replacement characters and then A.
            out += "\xEF\xBF\xBD";
            ++i;
        }
    }
    return out;
}

std::string decodeText(const std::vector<std::string> &vocab, const SpecialTokens &sp, const int32_t *tokens,
                       size_t count)
{
    // A character can be split over two tokens, so the bytes are joined first and cleaned once;
    // cleaned per token, both halves would be replaced.
    std::string bytes;
    for (size_t i = 0; i < count; ++i) {
        const int32_t t = tokens[i];
        if (t >= 0 && t < sp.eot && size_t(t) < vocab.size())
            bytes += vocab[size_t(t)];
    }
    return sanitizeUtf8(bytes);
}

} // namespace engine::whisper
