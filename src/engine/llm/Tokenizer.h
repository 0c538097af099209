#pragma once
// Byte-level BPE tokenizer read from a GGUF file's metadata (tokenizer.ggml.*).
// The token and merge texts are copied into two text tables (one buffer each, no string per
// token): its memory stays within about twice the file's bytes of them (heapBytes counts it).
#include <array>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <unordered_map>
#include <unordered_set>
#include <vector>

#include "engine/llm/Gguf.h"
#include "engine/llm/TextTable.h"

namespace engine::llm {

class Tokenizer {
public:
    explicit Tokenizer(const gguf::File &file);
    ~Tokenizer();

    // Text to token ids. With parseSpecial, the texts of control and user-defined tokens
    // ("<|im_start|>") become those tokens; otherwise they are tokenized as plain text.
    std::vector<int32_t> encode(const std::string &text, bool parseSpecial) const;
    // Token ids to text; control tokens give nothing.
    std::string decode(const std::vector<int32_t> &tokens) const;
    std::string piece(int32_t token) const;

    int32_t size() const { return int32_t(m_tokens.size()); }
    int32_t bos() const { return m_bos; }
    int32_t eos() const { return m_eos; }
    bool addBos() const { return m_addBos; }
    bool addEos() const { return m_addEos; }
    // The token's stored text; token must be within size().
    std::string_view text(int32_t token) const { return m_tokens.at(size_t(token)); }
    // The token's text as the template sees it (bos_token, eos_token).
    std::string specialText(int32_t token) const;
    bool endsGeneration(int32_t token) const { return m_endTokens.count(token) != 0; }
    const std::string &preTokenizer() const { return m_pre; }

    // Bytes this tokenizer holds on the heap for the vocabulary and merges (tables, indexes,
    // types; the compiled patterns, the end tokens and the fixed tables aside).
    size_t heapBytes() const;

private:
    void bpe(std::string_view word, std::vector<int32_t> &out) const;
    void encodePlain(std::string_view text, std::vector<int32_t> &out) const;
    bool isSpecial(int32_t token) const;
    // The special token whose text starts text at i (the longest); -1 when none does.
    int32_t specialAt(const std::string &text, size_t i) const;
    // The first special token with this text, also when an ordinary token shares it; -1: none.
    int32_t specialId(std::string_view text) const;

    struct Regexes;
    std::unique_ptr<Regexes> m_regexes;
    std::string m_pre;
    TextTable m_tokens;          // token texts, numbered by id
    std::vector<uint8_t> m_types; // (tokens) the token types, 0 for a value of none of them
    TextTable m_merges;          // "left right" texts, numbered by rank
    // Control and user-defined tokens: their texts and ids (in id order), the lengths of their
    // texts (longest first) and the bytes they begin with.
    TextTable m_specials;
    std::vector<int32_t> m_specialIds;
    std::vector<uint32_t> m_specialLengths;
    std::array<bool, 256> m_specialFirst{};
    std::unordered_set<int32_t> m_endTokens;
    int32_t m_bos = -1, m_eos = -1;
    bool m_addBos = false, m_addEos = false;
    std::string m_byteToChar[256];
    std::unordered_map<uint32_t, uint8_t> m_charToByte;
};

} // namespace engine::llm
