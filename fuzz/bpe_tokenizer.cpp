// The byte-level BPE tokenizer on arbitrary text, under each pre-tokenizer family: every id
// inside the vocabulary, and plain-text encoding of valid UTF-8 decodes back to the text.
#include "FuzzSupport.h"

#include "engine/common/Error.h"
#include "engine/llm/Gguf.h"
#include "engine/llm/Tokenizer.h"
#include "engine/llm/ModelFiles.h"

#include <memory>
#include <vector>

using namespace engine;

namespace {

struct Loaded {
    std::unique_ptr<quillmere::fuzz::MemoryFile> file;
    std::unique_ptr<gguf::File> gguf;
    std::unique_ptr<llm::Tokenizer> tokenizer;
};

// The test suite's vocabulary (every byte, a few merges, the chat specials) under one
// pre-tokenizer name.
Loaded tokenizerFor(const std::string &pre)
{
    const std::vector<uint8_t> bytes = testmodels::tokenizerWriter(pre).build();
    Loaded l;
    l.file = std::make_unique<quillmere::fuzz::MemoryFile>();
    l.gguf = gguf::File::open(l.file->write(bytes.data(), bytes.size()));
    l.tokenizer = std::make_unique<llm::Tokenizer>(*l.gguf);
    return l;
}

} // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t *data, size_t size)
{
    static const std::vector<Loaded> tokenizers = [] {
        std::vector<Loaded> all;
        for (const char *pre : {"gpt2", "llama-bpe", "qwen2", "smollm"})
            all.push_back(tokenizerFor(pre));
        return all;
    }();
    quillmere::fuzz::Fields f(data, size);
    const auto choice = f.take<uint8_t>();
    const llm::Tokenizer &tok = *tokenizers[choice % tokenizers.size()].tokenizer;
    const bool parseSpecial = (choice & 0x80) != 0;
    const std::string text(f.rest());

    std::vector<int32_t> ids;
    try {
        ids = tok.encode(text, parseSpecial);
    } catch (const Error &) {
        FUZZ_CHECK(!quillmere::fuzz::validUtf8(text)); // valid text always encodes
        return 0;
    }
    for (int32_t id : ids)
        FUZZ_CHECK(id >= 0 && id < tok.size());
    const std::string back = tok.decode(ids);
    if (!parseSpecial && quillmere::fuzz::validUtf8(text))
        FUZZ_CHECK(back == text);
    return 0;
}
