/*
 * Test fixtures are put together in memory here and reach the disk in one final write. GgufWriter
 * encodes each metadata entry as it is added but holds tensors apart until build(), because the
 * directory with their offsets comes before their data. testVocab and byteChar supply a small
 * tokenizer, which tokenizerWriter stores alone and writeTestModel combines with generated
 * weights. Token order and the order of random draws both matter: the special tokens are found by
 * position from the end, and matching files depend on identical draws.
 */
#pragma once
// Writes GGUF files for the tests: a byte builder for hand-made (and broken) files, and
// small generated chat models with seeded random weights and a byte-level BPE vocabulary.
#include <cstdint>
#include <cmath>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <stdlib.h>
#include <random>
#include <string>
#include <vector>

#include "engine/common/TensorType.h"

namespace testmodels {

// Owns one directory, removed with all its contents on destruction. A copy would delete the same
// path a second time, so copying is disabled. The tests declare it first, so it outlives the
// models loaded from it.
class TempDir {
public:
    TempDir()
    {
        char tmpl[] = "/tmp/llm-test-XXXXXX";
        // mkdtemp replaces the X characters in place, so the template must be a writable array and
        // not a string literal.
        m_path = mkdtemp(tmpl);
    }
    ~TempDir() { std::filesystem::remove_all(m_path); }
    TempDir(const TempDir &) = delete;
    TempDir &operator=(const TempDir &) = delete;
    std::string file(const std::string &name) const { return m_path + "/" + name; }

private:
    std::string m_path;
};

struct Bytes {
    std::vector<uint8_t> b;
    // The type of the argument sets the number of bytes written, in the byte order of the host.
    // Where a field has a fixed width, callers name T (as in put<uint64_t>(v.size())) so the
    // layout does not follow the argument's own type.
    template <class T> Bytes &put(T v)
    {
        const auto *p = reinterpret_cast<const uint8_t *>(&v);
        b.insert(b.end(), p, p + sizeof(T));
        return *this;
    }
    // Strings carry a 64-bit length and no terminator: "gpt2" takes 8 + 4 = 12 bytes.
    Bytes &str(const std::string &s)
    {
        put<uint64_t>(s.size());
        b.insert(b.end(), s.begin(), s.end());
        return *this;
    }
    Bytes &raw(const std::vector<uint8_t> &v)
    {
        b.insert(b.end(), v.begin(), v.end());
        return *this;
    }
    // Pads relative to the start of this buffer, so it matches file positions only if the buffer
    // starts at the first byte of the file. An aligned size adds nothing; alignment must not be
    // zero.
    void pad(size_t alignment)
    {
        while (b.size() % alignment)
            b.push_back(0);
    }
};

// These are GGUF's value type numbers, given by position: STR is 8 and ARR is 9. Inserting or
// reordering entries would mislabel every value after the change.
enum : uint32_t { U8 = 0, I8, U16, I16, U32, I32, F32, BOOL, STR, ARR, U64, I64, F64 };

class GgufWriter {
public:
    void u32(const std::string &k, uint32_t v) { key(k, U32).put(v); }
    void i32(const std::string &k, int32_t v) { key(k, I32).put(v); }
    void f32(const std::string &k, float v) { key(k, F32).put(v); }
    void boolean(const std::string &k, bool v) { key(k, BOOL).put<uint8_t>(v); }
    void str(const std::string &k, const std::string &v) { key(k, STR).str(v); }
    void strings(const std::string &k, const std::vector<std::string> &v)
    {
        // An array holds its element type, a 64-bit count, then bare elements without tags of
        // their own. key() returns m_meta itself, so the loop below continues right where this
        // chain ends.
        key(k, ARR).put<uint32_t>(STR).put<uint64_t>(v.size());
        for (const auto &s : v)
            m_meta.str(s);
    }
    void ints(const std::string &k, const std::vector<int32_t> &v)
    {
        key(k, ARR).put<uint32_t>(I32).put<uint64_t>(v.size());
        for (int32_t x : v)
            m_meta.put(x);
    }
    void floats(const std::string &k, const std::vector<float> &v)
    {
        key(k, ARR).put<uint32_t>(F32).put<uint64_t>(v.size());
        for (float x : v)
            m_meta.put(x);
    }
    // Any value, already encoded after its type.
    void rawValue(const std::string &k, uint32_t type, const std::vector<uint8_t> &encoded)
    {
        // The bytes go in unchecked. For an array they must include the element type and count,
        // and a wrong length makes a reader look for the next key at the wrong place.
        key(k, type).raw(encoded);
    }

    // Neither the data size nor the type is compared with dims, so a mismatch goes into the file
    // as given.
    void tensor(const std::string &name, std::vector<uint64_t> dims, uint32_t type, std::vector<uint8_t> data)
    {
        m_tensors.push_back({name, std::move(dims), type, std::move(data)});
    }
    void tensorF32(const std::string &name, std::vector<uint64_t> dims, const std::vector<float> &v)
    {
        std::vector<uint8_t> d(v.size() * 4);
        std::memcpy(d.data(), v.data(), d.size());
        tensor(name, std::move(dims), 0, std::move(d));
    }
    // Rows of dims[0] floats stored as `type`.
    void tensorAs(const std::string &name, std::vector<uint64_t> dims, engine::TensorType type, const std::vector<float> &v)
    {
        const int64_t cols = int64_t(dims[0]);
        // The result is dereferenced directly, so type and cols must be a pair for which rowBytes
        // yields a size.
        const size_t rb = *engine::rowBytes(type, cols);
        // The row count comes from the number of values, not from dims[1]; values beyond the last
        // whole row are dropped.
        const size_t rows = v.size() / size_t(cols);
        std::vector<uint8_t> d(rb * rows);
        for (size_t r = 0; r < rows; ++r)
            engine::quantizeRow(type, v.data() + r * size_t(cols), d.data() + r * rb, cols);
        tensor(name, std::move(dims), uint32_t(type), std::move(d));
    }

    // Leaves the writer unchanged, so it can be called again with another version. The alignment
    // is not recorded in the metadata: GGUF readers assume 32 unless a general.alignment key says
    // otherwise.
    std::vector<uint8_t> build(uint32_t version = 3, size_t alignment = 32) const
    {
        Bytes out;
        out.put<uint32_t>(0x46554747).put<uint32_t>(version).put<uint64_t>(m_tensors.size()).put<uint64_t>(m_kv);
        out.raw(m_meta.b);
        // Offsets count from the start of the data section, not of the file, so they can be
        // written before the directory's own length is known.
        uint64_t offset = 0;
        for (const auto &t : m_tensors) {
            out.str(t.name).put<uint32_t>(uint32_t(t.dims.size()));
            for (uint64_t d : t.dims)
                out.put(d);
            out.put(t.type).put(offset);
            // Rounds up to the next multiple: 100 bytes at alignment 32 advance the offset by 131
            // / 32 * 32 = 128. This must agree with the padding after each tensor below, which it
            // does because the data section itself starts aligned.
            offset += (t.data.size() + alignment - 1) / alignment * alignment;
        }
        out.pad(alignment);
        for (const auto &t : m_tensors) {
            out.raw(t.data);
            out.pad(alignment);
        }
        return out.b;
    }

    void save(const std::string &path, uint32_t version = 3) const { write(path, build(version)); }

    // Replaces an existing file, so a test can read a model, alter its bytes and write it back to
    // the same path.
    static void write(const std::string &path, const std::vector<uint8_t> &bytes)
    {
        std::ofstream f(path, std::ios::binary | std::ios::trunc);
        f.write(reinterpret_cast<const char *>(bytes.data()), std::streamsize(bytes.size()));
    }

private:
    // Starts one entry and counts it. The caller must append exactly one value to the returned
    // buffer; an entry added without this call would leave the count in the header too low.
    Bytes &key(const std::string &k, uint32_t type)
    {
        ++m_kv;
        m_meta.str(k).put(type);
        return m_meta;
    }
    struct T {
        std::string name;
        std::vector<uint64_t> dims;
        uint32_t type;
        std::vector<uint8_t> data;
    };
    Bytes m_meta;
    uint64_t m_kv = 0;
    std::vector<T> m_tensors;
};

// GPT-2's byte-to-character mapping, as vocabulary strings.
inline std::string byteChar(int b)
{
    static std::vector<std::string> table = [] {
        std::vector<std::string> t(256);
        int next = 0;
        for (int c = 0; c < 256; ++c) {
            const bool printable = (c >= '!' && c <= '~') || (c >= 0xA1 && c <= 0xAC) || (c >= 0xAE && c <= 0xFF);
            // Bytes without a printable character take code points from 256 upwards in byte order.
            // Space is the 33rd of them (bytes 0 to 32), so it becomes 256 + 32 = 288, encoded
            // below as 0xC4 0xA0. Only 68 bytes are remapped, so code points end at 323 and two
            // UTF-8 bytes are enough.
            const uint32_t cp = printable ? uint32_t(c) : uint32_t(256 + next++);
            std::string s;
            if (cp < 0x80) {
                s += char(cp);
            } else {
                s += char(0xC0 | (cp >> 6));
                s += char(0x80 | (cp & 0x3F));
            }
            t[size_t(c)] = s;
        }
        return t;
    }();
    return table[size_t(b)];
}

// A token's index is its id, and types runs parallel to tokens. The order of merges is their
// priority, earliest first.
struct Vocab {
    std::vector<std::string> tokens;
    std::vector<int32_t> types;
    std::vector<std::string> merges;
};

// 256 byte tokens, a few merged English pieces, `extraTokens` more ordinary ones ("w0", "w1",
// ...: a large vocabulary), and the chat special tokens.
inline Vocab testVocab(int64_t extraTokens = 0)
{
    Vocab v;
    for (int b = 0; b < 256; ++b) {
        v.tokens.push_back(byteChar(b));
        v.types.push_back(1);
    }
    const std::string sp = byteChar(' ');
    // Each pair may only use pieces that are single bytes or results of earlier pairs: "st" and
    // "or" come before "stor", and that before "store". With 21 pairs, the merged tokens take ids
    // 256 to 276, so inserting one shifts the ids that tests write out as numbers.
    const std::vector<std::pair<std::string, std::string>> merges = {
        {"t", "h"}, {"th", "e"}, {sp, "the"}, {"i", "n"}, {sp, "t"}, {"e", "r"}, {"o", "n"}, {sp, "a"},
        {"s", "t"}, {"o", "r"}, {"st", "or"}, {"stor", "e"}, {sp, "store"}, {"r", "e"}, {"a", "p"},
        {"ap", "p"}, {"l", "e"}, {"app", "le"}, {sp, "apple"}, {byteChar(0xC3), byteChar(0xA9)},
        {byteChar(0xC3) + byteChar(0xA9), "t"}};
    for (const auto &[a, b] : merges) {
        v.merges.push_back(a + " " + b);
        v.tokens.push_back(a + b);
        v.types.push_back(1);
    }
    for (int64_t k = 0; k < extraTokens; ++k) {
        v.tokens.push_back("w" + std::to_string(k));
        v.types.push_back(1);
    }
    // These must stay last, since the bos and eos ids are computed as size - 2 and size - 1.
    // Without extra tokens they are 277, 278 and 279. Type 3 sets them apart from the ordinary
    // tokens, which have type 1.
    for (const char *s : {"<|endoftext|>", "<|im_start|>", "<|im_end|>"}) {
        v.tokens.push_back(s);
        v.types.push_back(3);
    }
    return v;
}

// A writer holding the test vocabulary (with extraTokens more) as a byte-level BPE tokenizer,
// with pre-tokenizer `pre` (none when empty), bos and eos the last two tokens.
inline GgufWriter tokenizerWriter(const std::string &pre, int64_t extraTokens = 0)
{
    const Vocab v = testVocab(extraTokens);
    GgufWriter w;
    w.str("tokenizer.ggml.model", "gpt2");
    if (!pre.empty())
        w.str("tokenizer.ggml.pre", pre);
    w.strings("tokenizer.ggml.tokens", v.tokens);
    w.ints("tokenizer.ggml.token_type", v.types);
    w.strings("tokenizer.ggml.merges", v.merges);
    w.u32("tokenizer.ggml.bos_token_id", uint32_t(v.tokens.size() - 2));
    w.u32("tokenizer.ggml.eos_token_id", uint32_t(v.tokens.size() - 1));
    return w;
}

// The newlines are real characters by the time the template is parsed, not escapes. A default
// system turn is added only when the first message is not a system one.
constexpr const char *kChatMlTemplate =
    "{% for message in messages %}{% if loop.first and messages[0]['role'] != 'system' %}"
    "{{ '<|im_start|>system\nYou are a helpful assistant.<|im_end|>\n' }}{% endif %}"
    "{{'<|im_start|>' + message['role'] + '\n' + message['content'] + '<|im_end|>' + '\n'}}{% endfor %}"
    "{% if add_generation_prompt %}{{ '<|im_start|>assistant\n' }}{% endif %}";

// heads should divide embd, as the head size is their integer quotient. The default widths, 256
// and 512, also give whole blocks in the K storage types, which pack 256 values at a time.
struct ModelShape {
    std::string arch = "llama";
    int64_t embd = 256, layers = 2, heads = 4, kvHeads = 2, ffn = 512, context = 256;
    bool tiedOutput = true;
    bool qkvBias = false; // qwen2 has them
    int64_t blockCount = 0; // the block count written, when not `layers` (a forged file)
    int64_t extraTokens = 0; // ordinary tokens added to the test vocabulary
};

// Writes a chat model whose weights are seeded random numbers; `type` is the storage of
// every matrix (norms and biases stay F32). The same seed gives the same F32 weights.
// With roundedF32, the matrices are stored as F32 holding exactly the values `type` stores.
inline void writeTestModel(const std::string &path, const ModelShape &s, engine::TensorType type, uint32_t seed,
                           const std::vector<std::string> &skipTensors = {}, bool roundedF32 = false)
{
    GgufWriter w;
    const Vocab v = testVocab(s.extraTokens);
    const int64_t vocab = int64_t(v.tokens.size());
    const std::string a = s.arch;
    w.str("general.architecture", a);
    w.str("general.name", "test model");
    w.u32(a + ".context_length", uint32_t(s.context));
    w.u32(a + ".embedding_length", uint32_t(s.embd));
    w.u32(a + ".block_count", uint32_t(s.blockCount ? s.blockCount : s.layers));
    w.u32(a + ".feed_forward_length", uint32_t(s.ffn));
    w.u32(a + ".attention.head_count", uint32_t(s.heads));
    w.u32(a + ".attention.head_count_kv", uint32_t(s.kvHeads));
    w.f32(a + ".attention.layer_norm_rms_epsilon", 1e-5f);
    w.f32(a + ".rope.freq_base", 10000.0f);
    w.str("tokenizer.ggml.model", "gpt2");
    w.str("tokenizer.ggml.pre", a == "qwen2" ? "qwen2" : "smollm");
    w.strings("tokenizer.ggml.tokens", v.tokens);
    w.ints("tokenizer.ggml.token_type", v.types);
    w.strings("tokenizer.ggml.merges", v.merges);
    w.u32("tokenizer.ggml.bos_token_id", uint32_t(vocab - 2));
    w.u32("tokenizer.ggml.eos_token_id", uint32_t(vocab - 1));
    w.str("tokenizer.chat_template", kChatMlTemplate);

    // One generator feeds all tensors in sequence, so a tensor's values depend on every draw
    // before it. Adding, moving or resizing a tensor changes the ones that follow, as do
    // tiedOutput and qkvBias for the same seed.
    std::mt19937 gen(seed);
    auto randoms = [&](int64_t n, float scale) {
        std::normal_distribution<float> d(0.0f, scale);
        std::vector<float> x(static_cast<size_t>(n));
        for (auto &f : x)
            f = d(gen);
        return x;
    };
    auto skip = [&](const std::string &n) {
        for (const auto &k : skipTensors)
            if (k == n)
                return true;
        return false;
    };
    auto matrix = [&](const std::string &name, int64_t rows, int64_t cols) {
        // Drawn before the skip check, so leaving a tensor out does not alter the others. The
        // deviation shrinks with the row length (0.0625 for 256 columns), which keeps products
        // from growing with the width.
        auto x = randoms(rows * cols, 1.0f / std::sqrt(float(cols)));
        if (skip(name))
            return;
        if (!roundedF32) {
            w.tensorAs(name, {uint64_t(cols), uint64_t(rows)}, type, x);
            return;
        }
        // Each row goes through the storage type and back, leaving the rounded values in x to be
        // saved as F32.
        std::vector<uint8_t> row(*engine::rowBytes(type, cols));
        for (int64_t r = 0; r < rows; ++r) {
            engine::quantizeRow(type, x.data() + r * cols, row.data(), cols);
            engine::dequantizeRow(type, row.data(), x.data() + r * cols, cols);
        }
        w.tensorF32(name, {uint64_t(cols), uint64_t(rows)}, x);
    };
    // Norm weights are drawn around 1 and biases around 0; both are stored as F32 whatever `type`
    // is.
    auto vec = [&](const std::string &name, int64_t n, float mean, float scale) {
        auto x = randoms(n, scale);
        for (auto &f : x)
            f += mean;
        if (!skip(name))
            w.tensorF32(name, {uint64_t(n)}, x);
    };
    // With the defaults this is 256 / 4 = 64, so queries have 256 rows and the 2 key-value heads
    // give keys and values 128.
    const int64_t hd = s.embd / s.heads;
    matrix("token_embd.weight", vocab, s.embd);
    vec("output_norm.weight", s.embd, 1.0f, 0.1f);
    if (!s.tiedOutput)
        matrix("output.weight", vocab, s.embd);
    // Runs over layers, not blockCount, so a forged count promises blocks that the file does not
    // hold.
    for (int64_t l = 0; l < s.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        vec(p + "attn_norm.weight", s.embd, 1.0f, 0.1f);
        matrix(p + "attn_q.weight", s.heads * hd, s.embd);
        matrix(p + "attn_k.weight", s.kvHeads * hd, s.embd);
        matrix(p + "attn_v.weight", s.kvHeads * hd, s.embd);
        if (s.qkvBias) {
            vec(p + "attn_q.bias", s.heads * hd, 0.0f, 0.1f);
            vec(p + "attn_k.bias", s.kvHeads * hd, 0.0f, 0.1f);
            vec(p + "attn_v.bias", s.kvHeads * hd, 0.0f, 0.1f);
        }
        matrix(p + "attn_output.weight", s.embd, s.heads * hd);
        vec(p + "ffn_norm.weight", s.embd, 1.0f, 0.1f);
        matrix(p + "ffn_gate.weight", s.ffn, s.embd);
        matrix(p + "ffn_up.weight", s.ffn, s.embd);
        matrix(p + "ffn_down.weight", s.embd, s.ffn);
    }
    w.save(path);
}

} // namespace testmodels
