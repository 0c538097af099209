#include "engine/common/Error.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/ModelFiles.h"
#include "engine/llm/Tokenizer.h"

#include <gtest/gtest.h>

#include <filesystem>

#include <malloc.h>
// GCC says AddressSanitizer is on by a macro, clang by a feature.
#if defined(__SANITIZE_ADDRESS__)
#define TEST_UNDER_ASAN 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define TEST_UNDER_ASAN 1
#endif
#endif
#if defined(TEST_UNDER_ASAN)
// The sanitizer runtime's count of what is allocated (GCC installs no header that declares it).
extern "C" size_t __sanitizer_get_current_allocated_bytes();
#endif

using namespace engine;
using namespace testmodels;

namespace {

struct TokenizerFile {
    std::string path;
    std::unique_ptr<gguf::File> file;
    std::unique_ptr<llm::Tokenizer> tok;

    explicit TokenizerFile(const std::string &pre, const std::function<void(GgufWriter &)> &extra = {},
                           int64_t extraTokens = 0)
    {
        char tmpl[] = "/tmp/tok-test-XXXXXX.gguf";
        const int fd = mkstemps(tmpl, 5);
        close(fd);
        path = tmpl;
        GgufWriter w = tokenizerWriter(pre, extraTokens);
        if (extra)
            extra(w);
        w.save(path);
        file = gguf::File::open(path);
        tok = std::make_unique<llm::Tokenizer>(*file);
    }
    ~TokenizerFile() { std::filesystem::remove(path); }

    int32_t id(const std::string &text) const
    {
        for (int32_t i = 0; i < tok->size(); ++i)
            if (tok->text(i) == text)
                return i;
        return -1;
    }
};

// Bytes the process has allocated on the heap now.
size_t allocatedBytes()
{
#if defined(TEST_UNDER_ASAN)
    return __sanitizer_get_current_allocated_bytes();
#else
    const struct mallinfo2 info = mallinfo2();
    return info.uordblks + info.hblkhd;
#endif
}

} // namespace

TEST(Tokenizer, RoundTripsText)
{
    const char *texts[] = {
        "Hello, world! It's 2024 and we're testing.",
        "  leading and trailing spaces  \n\nnew lines\ttabs",
        "Caf\xC3\xA9 cr\xC3\xA8me br\xC3\xBBl\xC3\xA9\x65, na\xC3\xAFve \xC3\x9C\x62\x65rgr\xC3\xB6\xC3\x9F\x65",
        "\xE4\xBD\xA0\xE5\xA5\xBD\xEF\xBC\x8C\xE4\xB8\x96\xE7\x95\x8C \xE6\x97\xA5\xE6\x9C\xAC\xE8\xAA\x9E",
        "emoji \xF0\x9F\x98\x80\xF0\x9F\x91\x8D\xF0\x9F\x8F\xBD and \xF0\x9F\x87\xAB\xF0\x9F\x87\xB7 flags",
        "",
    };
    for (const char *pre : {"smollm", "qwen2", "llama-bpe", "default"}) {
        TokenizerFile t(pre);
        for (const char *text : texts) {
            const auto ids = t.tok->encode(text, false);
            EXPECT_EQ(t.tok->decode(ids), text) << pre;
            EXPECT_EQ(t.tok->decode(t.tok->encode(text, true)), text) << pre;
        }
    }
}

TEST(Tokenizer, AppliesMergesInRankOrder)
{
    TokenizerFile t("smollm");
    const std::string sp = byteChar(' ');
    EXPECT_EQ(t.tok->encode(" the store", false), (std::vector<int32_t>{t.id(sp + "the"), t.id(sp + "store")}));
    EXPECT_EQ(t.tok->encode("apple", false), std::vector<int32_t>{t.id("apple")});
    EXPECT_EQ(t.tok->encode("\xC3\xA9t\xC3\xA9", false),
              (std::vector<int32_t>{t.id(byteChar(0xC3) + byteChar(0xA9) + "t"), t.id(byteChar(0xC3) + byteChar(0xA9))}));
    // No merge crosses a pre-tokenizer boundary: "e" and "r" merge, but not across the digit split.
    EXPECT_EQ(t.tok->encode("er", false), std::vector<int32_t>{t.id("er")});
    EXPECT_EQ(t.tok->encode("e1r", false).size(), 3u);
}

TEST(Tokenizer, PreTokenizersSplitDigitsTheirOwnWay)
{
    // smollm and qwen2 split every digit; llama3 groups up to three; gpt2 keeps runs.
    EXPECT_EQ(TokenizerFile("smollm").tok->encode("12345", false).size(), 5u);
    EXPECT_EQ(TokenizerFile("qwen2").tok->encode("12345", false).size(), 5u);
    TokenizerFile llama("llama-bpe");
    EXPECT_EQ(llama.tok->encode("12345", false).size(), 5u); // no merges of digits: bytes either way
    EXPECT_THROW(TokenizerFile("no-such-pre"), Error);
}

TEST(Tokenizer, SpecialTokensAndEnds)
{
    TokenizerFile t("smollm");
    const int32_t start = t.id("<|im_start|>"), end = t.id("<|im_end|>"), eot = t.id("<|endoftext|>");
    const auto ids = t.tok->encode("<|im_start|>user\nhi<|im_end|>", true);
    ASSERT_GE(ids.size(), 3u);
    EXPECT_EQ(ids.front(), start);
    EXPECT_EQ(ids.back(), end);
    // Control tokens produce no text; as plain text the markers are ordinary characters.
    EXPECT_EQ(t.tok->decode(ids), "user\nhi");
    const auto plain = t.tok->encode("<|im_start|>", false);
    EXPECT_GT(plain.size(), 1u);
    EXPECT_EQ(t.tok->decode(plain), "<|im_start|>");
    EXPECT_TRUE(t.tok->endsGeneration(end));
    EXPECT_TRUE(t.tok->endsGeneration(eot));
    EXPECT_FALSE(t.tok->endsGeneration(start));
    EXPECT_FALSE(t.tok->endsGeneration(t.id("a")));
    EXPECT_EQ(t.tok->bos(), start);
    EXPECT_FALSE(t.tok->addBos());
}

TEST(Tokenizer, RejectsBadMetadata)
{
    EXPECT_THROW(TokenizerFile("smollm", [](GgufWriter &w) { w.u32("tokenizer.ggml.eot_token_id", 100000); }), Error);
    EXPECT_THROW(TokenizerFile("smollm", [](GgufWriter &w) { w.ints("tokenizer.ggml.token_type", {1, 2}); }), Error);
}

// An ordinary token may carry the text of a control one; with special parsing the text is the
// control token, whichever of the two the vocabulary lists first.
TEST(Tokenizer, SpecialTextsFindTheControlTokenBesideAnOrdinaryTwin)
{
    for (const bool ordinaryFirst : {true, false}) {
        Vocab v = testVocab();
        const auto at = ordinaryFirst ? v.tokens.begin() + 256 : v.tokens.end();
        v.types.insert(v.types.begin() + (at - v.tokens.begin()), 1);
        v.tokens.insert(at, "<|im_end|>");
        GgufWriter w;
        w.str("tokenizer.ggml.model", "gpt2");
        w.str("tokenizer.ggml.pre", "smollm");
        w.strings("tokenizer.ggml.tokens", v.tokens);
        w.ints("tokenizer.ggml.token_type", v.types);
        w.strings("tokenizer.ggml.merges", v.merges);
        char tmpl[] = "/tmp/tok-twin-XXXXXX.gguf";
        close(mkstemps(tmpl, 5));
        w.save(tmpl);
        const auto file = gguf::File::open(tmpl);
        const llm::Tokenizer tok(*file);
        std::filesystem::remove(tmpl);

        std::vector<int32_t> twins;
        for (int32_t i = 0; i < tok.size(); ++i)
            if (tok.text(i) == "<|im_end|>")
                twins.push_back(i);
        ASSERT_EQ(twins.size(), 2u);
        const int32_t control = ordinaryFirst ? twins[1] : twins[0];
        const auto ids = tok.encode("hi<|im_end|>", true);
        ASSERT_FALSE(ids.empty());
        EXPECT_EQ(ids.back(), control) << "ordinary first: " << ordinaryFirst;
        EXPECT_EQ(tok.decode(ids), "hi");
        EXPECT_TRUE(tok.endsGeneration(control));
        EXPECT_FALSE(tok.endsGeneration(ordinaryFirst ? twins[0] : twins[1]));
        EXPECT_EQ(tok.decode(tok.encode("hi<|im_end|>", false)), "hi<|im_end|>");
    }
}

// A large vocabulary costs about what the file holds of it: the token and merge texts in one
// buffer each with small indexes, not a string and a map node per token.
TEST(Tokenizer, LargeVocabularyCostsAboutWhatTheFileHoldsOfIt)
{
    constexpr int64_t kExtra = 300000;
    // What the process allocates while the tokenizer is built and held, not its own figure.
    size_t heldBytes = 0;
    TokenizerFile t("smollm", {}, kExtra);
    {
        const size_t before = allocatedBytes();
        const llm::Tokenizer another(*t.file);
        const size_t after = allocatedBytes();
        heldBytes = after > before ? after - before : 0;
    }
    const Vocab v = testVocab(kExtra);
    size_t fileBytes = 0; // the three arrays' elements as stored: lengths, texts, 32-bit types
    for (const std::string &token : v.tokens)
        fileBytes += 8 + token.size() + 4;
    for (const std::string &merge : v.merges)
        fileBytes += 8 + merge.size();
    ASSERT_EQ(size_t(t.tok->size()), v.tokens.size());
    EXPECT_LE(heldBytes, 2 * fileBytes) << "file bytes " << fileBytes;
    EXPECT_GE(heldBytes, t.tok->heapBytes()) << "what the tokenizer counts of itself, it allocates";
    // Every token is still found by its text, the last ones as well as the first.
    const std::string sp = byteChar(' ');
    EXPECT_EQ(t.tok->encode(" the store", false), (std::vector<int32_t>{t.id(sp + "the"), t.id(sp + "store")}));
    const int32_t last = t.id("w" + std::to_string(kExtra - 1));
    ASSERT_GE(last, 0);
    EXPECT_EQ(t.tok->text(last), "w" + std::to_string(kExtra - 1));
    EXPECT_EQ(t.tok->decode({last}), "w" + std::to_string(kExtra - 1));
    const auto ids = t.tok->encode("<|im_start|>user<|im_end|>", true);
    EXPECT_EQ(ids.front(), t.id("<|im_start|>"));
    EXPECT_EQ(ids.back(), t.id("<|im_end|>"));
}
