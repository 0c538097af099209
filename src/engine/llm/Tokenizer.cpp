/*
 * Turns text into token ids and back, using the vocabulary, merges and split patterns named by a
 * GGUF file's metadata. Encoding cuts the text at special tokens when asked, splits the rest by
 * regex, rewrites each piece's bytes as printable characters and merges neighbouring symbols by
 * rank before looking them up. Decoding reverses the byte mapping token by token. The constructor
 * fills the tables in dependency order: token texts and types, then the special tokens drawn from
 * them, then the end tokens found among those. The const methods afterwards just read these
 * tables.
 */
#include "engine/llm/Tokenizer.h"

#define PCRE2_CODE_UNIT_WIDTH 8
#include <pcre2.h>

#include <algorithm>
#include <climits>
#include <functional>

#include "engine/common/Error.h"

namespace engine::llm {

namespace {

// The numbers are those stored in the file's token_type array, so they cannot be changed; the
// constructor's range check also needs them contiguous from Normal to Byte.
enum TokenType { Normal = 1, Unknown = 2, Control = 3, UserDefined = 4, Unused = 5, Byte = 6 };

// Alternatives are tried from left to right. \s+(?!\S) leaves the last space of a run to the word
// after it: "a", two spaces and "b" split into "a", " " and " b".
const char *const kGpt2 = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)|\\s+";
// Digits go in groups of up to three from the left, so "12345" gives "123" and "45".
const char *const kLlama3 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|"
                            "\\p{N}{1,3}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Differs from kLlama3 in the digits, which are split one by one.
const char *const kQwen2 = "(?:'[sS]|'[tT]|'[rR][eE]|'[vV][eE]|'[mM]|'[lL][lL]|'[dD])|[^\\r\\n\\p{L}\\p{N}]?\\p{L}+|"
                           "\\p{N}| ?[^\\s\\p{L}\\p{N}]+[\\r\\n]*|\\s*[\\r\\n]+|\\s+(?!\\S)|\\s+";
// Applied before kStarcoder, so that each digit is already a piece of its own: "ab12" gives "ab",
// "1", "2".
const char *const kDigits = "\\p{N}";
// Has no final \s+ alternative: in "\nfoo" the newline matches nothing, and split keeps it as the
// text before the match "foo".
const char *const kStarcoder = "'s|'t|'re|'ve|'m|'ll|'d| ?\\p{L}+| ?\\p{N}+| ?[^\\s\\p{L}\\p{N}]+|\\s+(?!\\S)";

// The patterns are applied in the order returned. An unknown name throws instead of falling back,
// because a different split would give different token ids without any sign of it.
std::vector<const char *> regexesFor(const std::string &pre)
{
    if (pre.empty() || pre == "default" || pre == "gpt-2" || pre == "gpt2")
        return {kGpt2};
    if (pre == "llama3" || pre == "llama-bpe" || pre == "llama-v3" || pre == "dbrx" || pre == "smaug-bpe")
        return {kLlama3};
    if (pre == "qwen2" || pre == "deepseek-r1-qwen")
        return {kQwen2};
    if (pre == "smollm" || pre == "starcoder" || pre == "refact" || pre == "command-r" || pre == "codeshell" ||
        pre == "exaone" || pre == "minerva")
        return {kDigits, kStarcoder};
    throw Error("unsupported pre-tokenizer '" + pre + "'");
}

// The constructor's byte table, its one caller here, needs code points up to U+0143 and so the
// first two branches: U+0120 becomes the bytes C4 A0.
void appendUtf8(std::string &s, uint32_t cp)
{
    if (cp < 0x80) {
        s += char(cp);
    } else if (cp < 0x800) {
        s += char(0xC0 | (cp >> 6));
        s += char(0x80 | (cp & 0x3F));
    } else if (cp < 0x10000) {
        s += char(0xE0 | (cp >> 12));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    } else {
        s += char(0xF0 | (cp >> 18));
        s += char(0x80 | ((cp >> 12) & 0x3F));
        s += char(0x80 | ((cp >> 6) & 0x3F));
        s += char(0x80 | (cp & 0x3F));
    }
}

// Length of the UTF-8 sequence starting at s[i] (1 for a stray byte).
size_t utf8Len(std::string_view s, size_t i)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    // The top bits 110, 1110 and 11110 announce 2, 3 and 4 bytes; a continuation byte in first
    // place counts as 1.
    size_t n = c < 0x80 ? 1 : (c >> 5) == 6 ? 2 : (c >> 4) == 14 ? 3 : (c >> 3) == 30 ? 4 : 1;
    // A sequence cut off by the end of s also counts as a single byte, so loops that advance by
    // this length move on by at least 1 and stop exactly at the end.
    if (i + n > s.size())
        return 1;
    for (size_t k = 1; k < n; ++k)
        if ((static_cast<unsigned char>(s[i + k]) & 0xC0) != 0x80)
            return 1;
    return n;
}

// n must come from utf8Len for the same position, which has checked the continuation bytes.
uint32_t decodeUtf8(std::string_view s, size_t i, size_t n)
{
    const unsigned char c = static_cast<unsigned char>(s[i]);
    if (n == 1)
        return c;
    // The mask keeps the lead byte's payload: 0x1F for n = 2, 0x0F for 3, 0x07 for 4. C4 A0 gives
    // 4, then (4 << 6) | 0x20 = 0x120.
    uint32_t cp = c & (0x7F >> n);
    for (size_t k = 1; k < n; ++k)
        cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
    return cp;
}

} // namespace

// Defined here so that the header needs no PCRE2. It owns the compiled codes and frees them, so it
// must not be copied.
struct Tokenizer::Regexes {
    std::vector<pcre2_code *> codes;
    ~Regexes()
    {
        for (auto *c : codes)
            pcre2_code_free(c);
    }

    // Splits every piece by each regex in turn; matches and the text between them both stay.
    std::vector<std::string> split(std::string_view text) const
    {
        std::vector<std::string> pieces{std::string(text)};
        for (pcre2_code *re : codes) {
            std::vector<std::string> next;
            // The match data belongs to this call while the compiled code is just read, so
            // concurrent calls share no match state.
            pcre2_match_data *md = pcre2_match_data_create_from_pattern(re, nullptr);
            for (const std::string &p : pieces) {
                // start is where the next search begins, last the end of the text already put out.
                // They differ after an empty match, which keeps the skipped character for the next
                // piece.
                size_t start = 0, last = 0;
                const auto *subject = reinterpret_cast<PCRE2_SPTR>(p.data());
                while (start < p.size()) {
                    const int rc = pcre2_match(re, subject, p.size(), start, 0, md, nullptr);
                    // No match and a matching error end the loop alike; the rest of the piece is
                    // then kept whole.
                    if (rc < 0)
                        break;
                    const PCRE2_SIZE *ov = pcre2_get_ovector_pointer(md);
                    if (ov[1] == ov[0]) { // empty match: step over one character
                        start = ov[0] + utf8Len(p, ov[0]);
                        continue;
                    }
                    if (ov[0] > last)
                        next.push_back(p.substr(last, ov[0] - last));
                    next.push_back(p.substr(ov[0], ov[1] - ov[0]));
                    last = start = ov[1];
                }
                if (last < p.size())
                    next.push_back(p.substr(last));
            }
            pcre2_match_data_free(md);
            // The next regex sees these pieces one at a time, so its matches cannot cross an
            // earlier cut.
            pieces = std::move(next);
        }
        return pieces;
    }
};

Tokenizer::Tokenizer(const gguf::File &file) : m_regexes(std::make_unique<Regexes>())
{
    const auto model = file.string("tokenizer.ggml.model");
    if (!model)
        throw Error("model file has no tokenizer ('tokenizer.ggml.model' is missing)");
    if (*model != "gpt2")
        throw Error("unsupported tokenizer '" + *model + "' (supported: byte-level BPE)");
    const gguf::Value *tokens = file.find("tokenizer.ggml.tokens");
    // The count is capped because token ids are int32_t.
    if (!tokens || tokens->type != gguf::ValueType::Array || tokens->elementType != gguf::ValueType::String ||
        tokens->count == 0 || tokens->count > uint64_t(INT32_MAX))
        throw Error("model file has no token list ('tokenizer.ggml.tokens')");
    // Sizes first, so that each table is allocated once.
    size_t tokenBytes = 0;
    tokens->forEachString([&](uint64_t, std::string_view t) { tokenBytes += t.size(); });
    m_tokens.reserve(size_t(tokens->count), tokenBytes);
    tokens->forEachString([&](uint64_t, std::string_view t) { m_tokens.add(t); });
    m_tokens.index();
    // Without a type array each token stays Normal, and there are no special tokens.
    m_types.assign(m_tokens.size(), Normal);
    if (const gguf::Value *types = file.find("tokenizer.ggml.token_type")) {
        if (types->type != gguf::ValueType::Array || !gguf::isIntegerType(types->elementType) ||
            types->count != m_tokens.size())
            throw Error("model file's token types do not match its token list");
        for (size_t i = 0; i < m_tokens.size(); ++i) {
            const int64_t type = types->integerAt(i);
            // Unknown types become 0, which piece() decodes like a normal token.
            m_types[i] = type >= Normal && type <= Byte ? uint8_t(type) : 0;
        }
    }
    if (const gguf::Value *merges = file.find("tokenizer.ggml.merges")) {
        if (merges->type != gguf::ValueType::Array || merges->elementType != gguf::ValueType::String ||
            merges->count > uint64_t(INT32_MAX))
            throw Error("model file's merges are not a list of strings");
        size_t mergeBytes = 0;
        merges->forEachString([&](uint64_t, std::string_view m) { mergeBytes += m.size(); });
        m_merges.reserve(size_t(merges->count), mergeBytes);
        // The position in the file becomes the merge's rank, lower being merged first.
        merges->forEachString([&](uint64_t, std::string_view m) { m_merges.add(m); });
        m_merges.index();
    }

    // Gives -1 for a missing key, but throws for an id the token table could not be indexed with.
    auto tokenId = [&](const char *key) -> int32_t {
        const auto v = file.integer(key);
        if (!v)
            return -1;
        if (*v < 0 || *v >= int64_t(m_tokens.size()))
            throw Error(std::string("model file's '") + key + "' is outside the vocabulary");
        return int32_t(*v);
    };
    m_bos = tokenId("tokenizer.ggml.bos_token_id");
    m_eos = tokenId("tokenizer.ggml.eos_token_id");
    // The flag is dropped when the file names no such token, so addBos() implies a valid bos().
    m_addBos = file.boolean("tokenizer.ggml.add_bos_token").value_or(false) && m_bos >= 0;
    m_addEos = file.boolean("tokenizer.ggml.add_eos_token").value_or(false) && m_eos >= 0;
    for (const char *k : {"tokenizer.ggml.eos_token_id", "tokenizer.ggml.eot_token_id", "tokenizer.ggml.eom_token_id"})
        if (int32_t id = tokenId(k); id >= 0)
            m_endTokens.insert(id);
    size_t specialBytes = 0;
    // isSpecial reads m_types and m_tokens, so both must be complete by now.
    for (int32_t i = 0; i < size(); ++i)
        if (isSpecial(i)) {
            m_specialIds.push_back(i);
            specialBytes += m_tokens.at(size_t(i)).size();
        }
    m_specialIds.shrink_to_fit();
    m_specials.reserve(m_specialIds.size(), specialBytes);
    for (const int32_t i : m_specialIds) {
        const std::string_view t = m_tokens.at(size_t(i));
        m_specials.add(t);
        m_specialLengths.push_back(uint32_t(t.size()));
        // t[0] exists because isSpecial refuses empty texts.
        m_specialFirst[static_cast<unsigned char>(t[0])] = true;
    }
    m_specials.index();
    // Lengths 10, 13, 10 become 13, 10: specialAt then tries each length once, longest first.
    std::sort(m_specialLengths.begin(), m_specialLengths.end(), std::greater<>());
    m_specialLengths.erase(std::unique(m_specialLengths.begin(), m_specialLengths.end()), m_specialLengths.end());
    m_specialLengths.shrink_to_fit();
    static const char *const kEndTexts[] = {"<|eot_id|>", "<|im_end|>", "<|end|>", "<end_of_turn>", "<|endoftext|>",
                                            "<|eom_id|>", "<EOT>", "<|end_of_text|>", "</s>"};
    // Looks among the special tokens alone, so an ordinary token spelled "</s>" does not end
    // generation. Needs m_specials indexed.
    for (const char *t : kEndTexts)
        if (const int32_t id = specialId(t); id >= 0)
            m_endTokens.insert(id);

    m_pre = file.string("tokenizer.ggml.pre").value_or("default");
    for (const char *pattern : regexesFor(m_pre)) {
        int err = 0;
        PCRE2_SIZE offset = 0;
        // With PCRE2_MATCH_INVALID_UTF, malformed bytes do not fail the match; they end up in the
        // text between matches.
        pcre2_code *re = pcre2_compile(reinterpret_cast<PCRE2_SPTR>(pattern), PCRE2_ZERO_TERMINATED,
                                       PCRE2_UTF | PCRE2_UCP | PCRE2_MATCH_INVALID_UTF, &err, &offset, nullptr);
        if (!re)
            throw Error("cannot compile the pre-tokenizer pattern");
        // The result is ignored because pcre2_match falls back to its interpreter when there is no
        // JIT code.
        pcre2_jit_compile(re, PCRE2_JIT_COMPLETE);
        // Stored at once, so that a throw on a later pattern still frees this one.
        m_regexes->codes.push_back(re);
    }

    // GPT-2 byte to character table: printable bytes map to themselves, the rest to U+0100 on.
    int next = 0;
    // The space is the 33rd unprintable byte and becomes 256 + 32 = U+0120. As no mapped text
    // holds a real space, the space in a "left right" merge is an unambiguous separator.
    for (int b = 0; b < 256; ++b) {
        const bool printable = (b >= '!' && b <= '~') || (b >= 0xA1 && b <= 0xAC) || (b >= 0xAE && b <= 0xFF);
        const uint32_t cp = printable ? uint32_t(b) : uint32_t(256 + next++);
        appendUtf8(m_byteToChar[b], cp);
        m_charToByte[cp] = uint8_t(b);
    }
}

// Must stay in this file, where Regexes is a complete type that unique_ptr can delete.
Tokenizer::~Tokenizer() = default;

size_t Tokenizer::heapBytes() const
{
    return m_tokens.heapBytes() + m_merges.heapBytes() + m_types.capacity() + m_specials.heapBytes() +
           m_specialIds.capacity() * sizeof(int32_t) + m_specialLengths.capacity() * sizeof(uint32_t);
}

// An id outside the vocabulary, such as the -1 of a missing bos, gives an empty string.
std::string Tokenizer::specialText(int32_t token) const
{
    return token >= 0 && token < size() ? std::string(m_tokens.at(size_t(token))) : std::string();
}

bool Tokenizer::isSpecial(int32_t token) const
{
    const uint8_t type = m_types[size_t(token)];
    return (type == Control || type == UserDefined) && !m_tokens.at(size_t(token)).empty();
}

// i must be below text.size(). The first-byte table spares the hash look-ups at positions where no
// special token can start.
int32_t Tokenizer::specialAt(const std::string &text, size_t i) const
{
    if (!m_specialFirst[static_cast<unsigned char>(text[i])])
        return -1;
    // Longest first.
    for (uint32_t length : m_specialLengths) {
        if (length > text.size() - i)
            continue;
        if (const int32_t id = specialId(std::string_view(text).substr(i, length)); id >= 0)
            return id;
    }
    return -1;
}

int32_t Tokenizer::specialId(std::string_view text) const
{
    const int32_t k = m_specials.find(text);
    return k >= 0 ? m_specialIds[size_t(k)] : -1;
}

// Repeatedly joins the adjacent pair of lowest rank. With "l l" at rank 0 and "h e" at rank 1,
// "hell" goes h e l l, h e ll, he ll.
void Tokenizer::bpe(std::string_view word, std::vector<int32_t> &out) const
{
    // Symbols are views into the word: adjacent ones merge by growing the left one.
    std::vector<std::string_view> sym;
    for (size_t i = 0; i < word.size();) {
        const size_t n = utf8Len(word, i);
        sym.push_back(word.substr(i, n));
        i += n;
    }
    while (sym.size() > 1) {
        int32_t best = INT32_MAX;
        size_t at = 0;
        for (size_t i = 0; i + 1 < sym.size(); ++i) {
            const int32_t rank = m_merges.find({sym[i], " ", sym[i + 1]});
            // The strict comparison lets the leftmost of equal pairs win.
            if (rank >= 0 && rank < best) {
                best = rank;
                at = i;
            }
        }
        if (best == INT32_MAX)
            break;
        // Neighbours touch in the word, so the longer view covers both; the word must outlive sym.
        sym[at] = std::string_view(sym[at].data(), sym[at].size() + sym[at + 1].size());
        sym.erase(sym.begin() + long(at) + 1);
    }
    for (std::string_view s : sym) {
        if (const int32_t id = m_tokens.find(s); id >= 0) {
            out.push_back(id);
            continue;
        }
        // Not in the vocabulary: one token per character, when those exist.
        for (size_t i = 0; i < s.size();) {
            const size_t n = utf8Len(s, i);
            if (const int32_t c = m_tokens.find(s.substr(i, n)); c >= 0)
                out.push_back(c);
            i += n;
        }
    }
}

// Each piece is merged separately, so no token spans two pieces.
void Tokenizer::encodePlain(std::string_view text, std::vector<int32_t> &out) const
{
    if (text.empty())
        return;
    std::string mapped;
    for (const std::string &piece : m_regexes->split(text)) {
        mapped.clear();
        for (unsigned char c : piece)
            mapped += m_byteToChar[c];
        bpe(mapped, out);
    }
}

std::vector<int32_t> Tokenizer::encode(const std::string &text, bool parseSpecial) const
{
    std::vector<int32_t> out;
    if (!parseSpecial) {
        encodePlain(text, out);
        return out;
    }
    const std::string_view all(text);
    size_t start = 0, i = 0;
    while (i < text.size()) {
        const int32_t found = specialAt(text, i);
        if (found < 0) {
            ++i;
            continue;
        }
        // The plain text waiting since start goes out first, to keep the order. In "a<|im_end|>b"
        // the token is found at 1, "a" is encoded, and start moves to 11.
        encodePlain(all.substr(start, i - start), out);
        out.push_back(found);
        i += m_tokens.at(size_t(found)).size();
        start = i;
    }
    encodePlain(all.substr(start), out);
    return out;
}

// The result may be part of a UTF-8 character, since a token can end inside one; decode joins the
// bytes again.
std::string Tokenizer::piece(int32_t token) const
{
    if (token < 0 || token >= size())
        return {};
    const uint8_t type = m_types[size_t(token)];
    const std::string_view t = m_tokens.at(size_t(token));
    if (type == Control || type == Unused)
        return {};
    if (type == UserDefined)
        return std::string(t);
    // "<0x0A>" gives the single byte 10.
    if (type == Byte && t.size() == 6 && t.substr(0, 3) == "<0x")
        return std::string(1, char(std::stoi(std::string(t.substr(3, 2)), nullptr, 16)));
    std::string bytes;
    for (size_t i = 0; i < t.size();) {
        const size_t n = utf8Len(t, i);
        const uint32_t cp = decodeUtf8(t, i, n);
        auto it = m_charToByte.find(cp);
        if (it != m_charToByte.end())
            bytes += char(it->second);
        else
            bytes += t.substr(i, n);
        i += n;
    }
    return bytes;
}

std::string Tokenizer::decode(const std::vector<int32_t> &tokens) const
{
    std::string s;
    for (int32_t t : tokens)
        s += piece(t);
    return s;
}

} // namespace engine::llm
