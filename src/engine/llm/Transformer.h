#pragma once
// Decoder-only transformer of the llama and qwen2 layouts, running on the mapped GGUF weights.
// Shapes below are outermost first: (rows, cols) is rows of cols values, a matrix of rows
// outputs of cols inputs.
#include <cstdint>
#include <functional>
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
    Transformer(const Transformer &) = delete;
    Transformer &operator=(const Transformer &) = delete;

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
        Weight attnNorm;          // (embd), F32
        Weight wq;                // (heads * headDim, embd)
        Weight wk, wv;            // (kvHeads * headDim, embd)
        Weight wo;                // (embd, heads * headDim)
        Weight ffnNorm;           // (embd), F32
        Weight gate, up;          // (ffn, embd)
        Weight down;              // (embd, ffn)
        const float *bq = nullptr; // (heads * headDim), qwen2 only
        const float *bk = nullptr; // (kvHeads * headDim), qwen2 only
        const float *bv = nullptr; // (kvHeads * headDim), qwen2 only
    };

    // The activations of one forward step of up to `rows` tokens. Grown to the longest step
    // run so far and kept: a generated token allocates nothing.
    struct Scratch {
        int rows = 0;
        std::vector<float> x;        // (rows, embd) the residual stream
        std::vector<float> xn;       // (rows, embd) x normed; also the output of wo and down
        std::vector<float> q;        // (rows, heads * headDim)
        std::vector<float> k, v;     // (rows, kvHeads * headDim)
        std::vector<float> att;      // (rows, heads * headDim) attention output
        std::vector<float> gate, up; // (rows, ffn); gate becomes silu(gate) * up
        std::vector<float> rot;      // (rows, ropeDim / 2, 2) cos and sin per position and frequency
        void reserve(int rows, const HyperParams &hp);
    };

    void matmul(const Weight &w, const float *x, int n, float *y);
    void eachRow(int n, const std::function<void(int64_t)> &step); // over the pool when n > 1
    void embed(const int32_t *tokens, int n);
    void rotations(int n);
    void rope(float *x, int t, int heads); // one row of heads, at step position t
    void residualNorm(int n, const float *add, const Weight &norm);
    void attentionBlock(int layer, int n);
    void attention(int layer, int n);
    void feedForwardBlock(int layer, int n);

    const gguf::File &m_file;
    HyperParams m_hp;
    int m_ctx = 0;
    int m_pos = 0;
    int m_threads = 0;
    ThreadPool &m_pool;
    Weight m_embd;                    // (vocab, embd) token rows
    Weight m_outNorm;                 // (embd), F32
    Weight m_output;                  // (vocab, embd); m_embd when the file ties them
    std::vector<Layer> m_layers;      // (layers)
    std::vector<float> m_ropeFactors; // (ropeDim / 2) frequency divisors from rope_freqs.weight, if any
    std::vector<float> m_invFreq;     // (ropeDim / 2) rotation speed per frequency
    Scratch m_scratch;
    // Keys and values in half precision, as llama.cpp keeps them: half the memory and reads.
    // Left uninitialised: a step reads only positions written before, and pages never written
    // cost no memory.
    std::unique_ptr<uint16_t[]> m_kcache; // (layers, ctx, kvHeads * headDim)
    std::unique_ptr<uint16_t[]> m_vcache; // (layers, ctx, kvHeads * headDim)
    size_t m_cacheValues = 0;
};

} // namespace engine::llm
