#pragma once
// Decoder-only transformer of the llama and qwen2 layouts, running on the mapped GGUF weights.
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "engine/common/Packed.h"
#include "engine/common/TensorType.h"
#include "engine/llm/Gguf.h"

namespace engine {
class ThreadPool;
}

namespace engine::llm {

struct Weight {
    const gguf::TensorInfo *t = nullptr;
    int64_t rows = 0, cols = 0; // rows outputs of cols inputs each
    std::shared_ptr<const PackedMatrix> packed; // the same matrix for the packed kernels, if any
    explicit operator bool() const { return t != nullptr; }
    MatmulTarget target(float *y) const { return {t->type, t->data, rows, y, packed.get()}; }
};

struct HyperParams {
    std::string arch;
    int64_t vocab = 0, embd = 0, layers = 0, ffn = 0;
    int64_t heads = 0, kvHeads = 0, headDim = 0, ropeDim = 0;
    int64_t contextLength = 0;
    float rmsEps = 1e-5f;
    float ropeBase = 10000.0f;
    bool neoxRope = false; // rotate (i, i + d/2) pairs, not (2i, 2i + 1)
};

class Transformer {
public:
    // Checks every tensor the model needs (shapes and types) against the hyper-parameters.
    Transformer(const gguf::File &file, int contextLength, int maxThreads);
    ~Transformer();

    const HyperParams &params() const { return m_hp; }
    int contextLength() const { return m_ctx; }
    int position() const { return m_pos; } // tokens in the cache

    void reset() { m_pos = 0; }

    // Runs the tokens from the current position on. With allLogits, logits holds
    // tokens.size() rows of vocab values; otherwise the last token's only.
    void forward(const int32_t *tokens, int count, std::vector<float> &logits, bool allLogits = false);

    size_t cacheBytes() const;

private:
    struct Layer {
        Weight attnNorm, wq, wk, wv, wo, ffnNorm, gate, up, down;
        const float *bq = nullptr, *bk = nullptr, *bv = nullptr;
    };
    void matmul(const Weight &w, const float *x, int n, float *y);
    void attention(int layer, int n, const float *q, float *out);
    void rope(float *x, int t, int heads); // one row of heads, at step position t

    const gguf::File &m_file;
    HyperParams m_hp;
    int m_ctx = 0;
    int m_pos = 0;
    int m_threads = 0;
    ThreadPool &m_pool;
    Weight m_embd, m_outNorm, m_output;
    std::vector<Layer> m_layers;
    std::vector<float> m_ropeFactors; // per frequency, from rope_freqs.weight
    std::vector<float> m_invFreq;
    std::vector<float> m_rot; // cos, sin per position of the current step and frequency
    // Keys and values in half precision, as llama.cpp keeps them: half the memory and reads.
    uint16_t *m_kcache = nullptr; // (layers, ctx, kvHeads * headDim)
    uint16_t *m_vcache = nullptr; // (layers, ctx, kvHeads * headDim)
    size_t m_cacheValues = 0;
};

} // namespace engine::llm
