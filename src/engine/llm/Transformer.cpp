/*
 * Runs a llama or qwen2 model from a GGUF file over batches of tokens and gives logits. The
 * constructor reads the hyperparameters, binds and checks the tensors, packs the matrices and
 * allocates the key-value cache. A forward step embeds its tokens and takes them through the
 * attention and feed-forward blocks of each layer. The blocks share scratch buffers: x holds the
 * running sum and xn its normalised copy, which each block leaves ready for the next. The cache
 * and m_pos carry the past from step to step, so calls must follow the order of the text, one at a
 * time.
 */
#include "engine/llm/Transformer.h"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstring>
#include <new>
#include <set>

#include "engine/common/Error.h"
#include "engine/common/Kernels.h"
#include "engine/common/ThreadPool.h"

namespace engine::llm {

namespace {

std::string key(const std::string &arch, const char *name) { return arch + "." + name; }

// Refuses values outside 1 to 2^24, so callers can divide by the result, and a product of two such
// values stays within 2^48.
int64_t need(const gguf::File &f, const std::string &k)
{
    const auto v = f.integer(k);
    if (!v)
        throw Error("model file lacks '" + k + "'");
    if (*v <= 0 || *v > (int64_t(1) << 24))
        throw Error("model file has a bad '" + k + "' (" + std::to_string(*v) + ")");
    return *v;
}

std::vector<float> vectorOf(const gguf::TensorInfo &t)
{
    std::vector<float> v(size_t(t.elements()));
    dequantizeRow(t.type, t.data, v.data(), t.elements());
    return v;
}

// y = x * w / sqrt(mean(x^2) + eps). For x = (3, 4) and w = 1 the mean is 12.5 and y about (0.85,
// 1.13). eps keeps a row of zeros from dividing by zero.
void rmsNorm(const float *x, const float *w, float *y, int64_t n, float eps)
{
    double ss = 0;
    for (int64_t i = 0; i < n; ++i)
        ss += double(x[i]) * x[i];
    const float scale = 1.0f / std::sqrt(float(ss / double(n)) + eps);
    for (int64_t i = 0; i < n; ++i)
        y[i] = x[i] * scale * w[i];
}

// How many of the layers 0..declared-1 the file holds tensors for ("blk.N." names).
int64_t layersHeld(const gguf::File &f, int64_t declared)
{
    // A set, because a layer has many tensors and must count once.
    std::set<int64_t> held;
    for (const gguf::TensorInfo &t : f.tensors()) {
        if (t.name.rfind("blk.", 0) != 0)
            continue;
        int64_t l = -1;
        const char *begin = t.name.data() + 4, *end = t.name.data() + t.name.size();
        const auto [at, ec] = std::from_chars(begin, end, l);
        // "blk.12.attn_q.weight" gives 12. Names without a number or without the dot after it, and
        // layers from declared on, are passed over.
        if (ec == std::errc() && at != begin && at < end && *at == '.' && l >= 0 && l < declared)
            held.insert(l);
    }
    return int64_t(held.size());
}

} // namespace

// The weights and biases keep pointers into the file's tensors, so the file must outlive this
// object. Bad metadata or tensors throw engine::Error.
Transformer::Transformer(const gguf::File &file, int contextLength, int maxThreads)
    : m_file(file), m_threads(maxThreads), m_pool(ThreadPool::shared())
{
    const auto arch = file.string("general.architecture");
    if (!arch)
        throw Error("model file lacks 'general.architecture'");
    if (*arch != "llama" && *arch != "qwen2")
        throw Error("unsupported model architecture '" + *arch + "' (supported: llama, qwen2)");
    m_hp.arch = *arch;
    // Selects which values rope() rotates together.
    m_hp.neoxRope = *arch == "qwen2";
    m_hp.embd = need(file, key(*arch, "embedding_length"));
    m_hp.layers = need(file, key(*arch, "block_count"));
    m_hp.ffn = need(file, key(*arch, "feed_forward_length"));
    m_hp.heads = need(file, key(*arch, "attention.head_count"));
    // Without the key, each head has a key-value head of its own.
    m_hp.kvHeads = file.find(key(*arch, "attention.head_count_kv")) ? need(file, key(*arch, "attention.head_count_kv"))
                                                                      : m_hp.heads;
    m_hp.contextLength = file.find(key(*arch, "context_length")) ? need(file, key(*arch, "context_length")) : 2048;
    // attention() maps a head to its key-value head by dividing by heads / kvHeads, which must be
    // exact: 32 heads over 8 give groups of 4.
    if (m_hp.heads % m_hp.kvHeads != 0)
        throw Error("model file has " + std::to_string(m_hp.heads) + " attention heads, not a multiple of " +
                    std::to_string(m_hp.kvHeads) + " key-value heads");
    // A stated key_length may make heads * headDim differ from embd; the shapes below use the
    // product.
    m_hp.headDim = file.find(key(*arch, "attention.key_length")) ? need(file, key(*arch, "attention.key_length"))
                                                                   : m_hp.embd / m_hp.heads;
    if (file.find(key(*arch, "attention.value_length")) && need(file, key(*arch, "attention.value_length")) != m_hp.headDim)
        throw Error("model file has different key and value head sizes");
    // Catches the rounding of the division above: 100 / 3 gives 33, and 33 * 3 is not 100.
    if (m_hp.headDim * m_hp.heads != m_hp.embd && !file.find(key(*arch, "attention.key_length")))
        throw Error("model file's embedding length is not a multiple of its head count");
    m_hp.ropeDim = file.find(key(*arch, "rope.dimension_count")) ? need(file, key(*arch, "rope.dimension_count"))
                                                                   : m_hp.headDim;
    // Rotation works on pairs, hence an even size. It may be smaller than the head, whose
    // remaining values then stay unrotated.
    if (m_hp.ropeDim > m_hp.headDim || m_hp.ropeDim % 2)
        throw Error("model file has a bad rotary dimension");
    if (auto eps = file.number(key(*arch, "attention.layer_norm_rms_epsilon")))
        m_hp.rmsEps = float(*eps);
    if (auto base = file.number(key(*arch, "rope.freq_base")))
        m_hp.ropeBase = float(*base);
    if (m_hp.headDim % 2 || m_hp.headDim > 1024)
        throw Error("model file has an unsupported head size " + std::to_string(m_hp.headDim));

    // Finds a tensor and checks it. dims[0] is the length of a row and dims[1] the number of rows,
    // a one-dimensional tensor being one row. An absent optional tensor gives an empty Weight; one
    // that is present must still pass the checks.
    auto weight = [&](const std::string &name, int64_t rows, int64_t cols, bool optional = false) {
        Weight w;
        const gguf::TensorInfo *t = file.tensor(name);
        if (!t) {
            if (optional)
                return w;
            throw Error("model file lacks tensor '" + name + "'");
        }
        if (t->dims.size() > 2 || t->dims[0] != cols || (t->dims.size() == 2 ? t->dims[1] : 1) != rows)
            throw Error("tensor '" + name + "' has the wrong shape for this model");
        const auto info = tensorTypeInfo(static_cast<uint32_t>(t->type));
        if (!info->supported)
            throw Error(std::string("tensor '") + name + "' is stored as " + info->name + ", which is not supported");
        w.t = t;
        w.rows = rows;
        w.cols = cols;
        return w;
    };

    const int64_t E = m_hp.embd, qDim = m_hp.heads * m_hp.headDim, kvDim = m_hp.kvHeads * m_hp.headDim;
    const gguf::TensorInfo *embd = file.tensor("token_embd.weight");
    if (!embd || embd->dims.size() != 2)
        throw Error("model file lacks tensor 'token_embd.weight'");
    // The embedding's row count decides the vocabulary size; the metadata value, when present, has
    // to agree.
    m_hp.vocab = embd->dims[1];
    if (auto v = file.integer(key(*arch, "vocab_size")); v && *v != m_hp.vocab)
        throw Error("model file's vocabulary size does not match its embedding");
    m_embd = weight("token_embd.weight", m_hp.vocab, E);
    m_outNorm = weight("output_norm.weight", 1, E);
    // A model without an output matrix uses its embedding for both.
    m_output = weight("output.weight", m_hp.vocab, E, true);
    if (!m_output)
        m_output = m_embd;
    // The per-layer storage is sized by the block count: a count the tensors do not bear out
    // fails here, before anything that size is allocated.
    if (const int64_t held = layersHeld(file, m_hp.layers); held < m_hp.layers)
        throw Error("model file's '" + key(*arch, "block_count") + "' is " + std::to_string(m_hp.layers) +
                    ", but it holds tensors for only " + std::to_string(held) + " of them");
    m_layers.resize(size_t(m_hp.layers));
    for (int64_t l = 0; l < m_hp.layers; ++l) {
        const std::string p = "blk." + std::to_string(l) + ".";
        Layer &L = m_layers[size_t(l)];
        L.attnNorm = weight(p + "attn_norm.weight", 1, E);
        L.wq = weight(p + "attn_q.weight", qDim, E);
        L.wk = weight(p + "attn_k.weight", kvDim, E);
        L.wv = weight(p + "attn_v.weight", kvDim, E);
        L.wo = weight(p + "attn_output.weight", E, qDim);
        L.ffnNorm = weight(p + "ffn_norm.weight", 1, E);
        L.gate = weight(p + "ffn_gate.weight", m_hp.ffn, E);
        L.up = weight(p + "ffn_up.weight", m_hp.ffn, E);
        L.down = weight(p + "ffn_down.weight", E, m_hp.ffn);
        // Biases are optional and are added as plain floats straight from the file's data, hence
        // the F32 rule.
        for (auto [name, dst, dim] : {std::tuple{"attn_q.bias", &L.bq, qDim}, std::tuple{"attn_k.bias", &L.bk, kvDim},
                                      std::tuple{"attn_v.bias", &L.bv, kvDim}}) {
            Weight b = weight(p + name, 1, dim, true);
            if (b) {
                if (b.t->type != TensorType::F32)
                    throw Error("tensor '" + p + name + "' must be F32");
                *dst = reinterpret_cast<const float *>(b.t->data);
            }
        }
    }
    // residualNorm reads the norm weights as raw floats, so another type must be refused here.
    for (const Weight *w : {&m_outNorm})
        if (w->t->type != TensorType::F32)
            throw Error("tensor '" + w->t->name + "' must be F32");
    for (const auto &L : m_layers)
        for (const Weight *w : {&L.attnNorm, &L.ffnNorm})
            if (w->t->type != TensorType::F32)
                throw Error("tensor '" + w->t->name + "' must be F32");

    // Matrices the packed kernels take are copied into their layout once; the file's pages
    // of those that nothing else reads are given back. The embedding stays mapped for the
    // look-ups of token rows (it is the output matrix too when the two are tied).
    auto packWeight = [&](Weight &w, bool releaseFile) {
        // When pack gives nothing for a matrix, the file's data remains its source and its pages
        // are kept.
        w.packed = PackedMatrix::pack(w.t->type, w.t->data, w.rows, w.cols, m_pool, m_threads);
        if (w.packed && releaseFile)
            file.releasePages(*w.t);
    };
    for (auto &L : m_layers)
        for (Weight *w : {&L.wq, &L.wk, &L.wv, &L.wo, &L.gate, &L.up, &L.down})
            packWeight(*w, true);
    // With tied matrices embed() still reads the file's rows, so their pages must not be given
    // back.
    packWeight(m_output, m_output.t != m_embd.t);

    if (const gguf::TensorInfo *rf = file.tensor("rope_freqs.weight")) {
        if (rf->dims.size() != 1 || rf->dims[0] != m_hp.ropeDim / 2)
            throw Error("tensor 'rope_freqs.weight' has the wrong shape for this model");
        m_ropeFactors = vectorOf(*rf);
    }
    // Frequency i is base^(-2i / ropeDim): for base 10000 and ropeDim 4 they are 1 and 0.01. A
    // factor from rope_freqs.weight divides it, so a factor of 8 turns that pair eight times
    // slower.
    m_invFreq.resize(size_t(m_hp.ropeDim / 2));
    for (int64_t i = 0; i < m_hp.ropeDim / 2; ++i) {
        m_invFreq[size_t(i)] = std::pow(m_hp.ropeBase, -2.0f * float(i) / float(m_hp.ropeDim));
        if (!m_ropeFactors.empty())
            m_invFreq[size_t(i)] /= m_ropeFactors[size_t(i)];
    }

    // A requested length is capped at the model's own: 8192 asked of a 2048 model gives 2048. Zero
    // or less takes the model's length, up to 4096.
    m_ctx = int(contextLength > 0 ? std::min<int64_t>(contextLength, m_hp.contextLength)
                                  : std::min<int64_t>(m_hp.contextLength, 4096));
    // Laid out by layer, then position, then key-value values. 32 layers, 4096 positions and kvDim
    // 1024 make 2^27 values, 256 MiB in half precision for each of the two caches.
    m_cacheValues = size_t(m_hp.layers) * size_t(m_ctx) * size_t(kvDim);
    try {
        // Left uninitialised, as attention reads no position before attentionBlock has written it.
        m_kcache = std::make_unique_for_overwrite<uint16_t[]>(m_cacheValues);
        m_vcache = std::make_unique_for_overwrite<uint16_t[]>(m_cacheValues);
    } catch (const std::bad_alloc &) {
        throw Error("not enough memory for the key-value cache");
    }
}

size_t Transformer::cacheBytes() const
{
    return 2 * m_cacheValues * sizeof(uint16_t);
}

// Grows to the largest step seen and never shrinks, so single-token steps after a long prompt
// allocate nothing here. The contents do not carry over between steps.
void Transformer::Scratch::reserve(int n, const HyperParams &hp)
{
    if (n <= rows)
        return;
    rows = n;
    const size_t r = size_t(n), qDim = size_t(hp.heads * hp.headDim), kvDim = size_t(hp.kvHeads * hp.headDim);
    x.resize(r * size_t(hp.embd));
    xn.resize(r * size_t(hp.embd));
    q.resize(r * qDim);
    k.resize(r * kvDim);
    v.resize(r * kvDim);
    att.resize(r * qDim);
    gate.resize(r * size_t(hp.ffn));
    up.resize(r * size_t(hp.ffn));
    // One cosine and one sine for each rotated pair.
    rot.resize(r * size_t(hp.ropeDim / 2) * 2);
}

void Transformer::matmul(const Weight &w, const float *x, int n, float *y)
{
    const MatmulTarget t = w.target(y);
    matmulShared(&t, 1, w.cols, x, n, m_pool, m_threads);
}

// Steps may run on several threads at once, so a step may write to its own row t but not to
// another's.
void Transformer::eachRow(int n, const std::function<void(int64_t)> &step)
{
    m_pool.parallelFor(n, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t)
            step(t);
    }, m_threads);
}

void Transformer::embed(const int32_t *tokens, int n)
{
    const int64_t E = m_hp.embd;
    // The byte size of one stored row, quantised or not, lets a token's row be found and unpacked
    // without touching the rest of the table.
    const size_t embRow = *rowBytes(m_embd.t->type, E);
    for (int t = 0; t < n; ++t) {
        // Throws before m_pos or the cache has changed, so the step leaves no trace in the
        // context.
        if (tokens[t] < 0 || tokens[t] >= m_hp.vocab)
            throw Error("token id " + std::to_string(tokens[t]) + " is outside the vocabulary");
        dequantizeRow(m_embd.t->type, m_embd.t->data + size_t(tokens[t]) * embRow, m_scratch.x.data() + t * E, E);
    }
}

void Transformer::rotations(int n)
{
    const int64_t half = m_hp.ropeDim / 2;
    float *rot = m_scratch.rot.data();
    for (int t = 0; t < n; ++t)
        for (int64_t i = 0; i < half; ++i) {
            // The angle uses the position in the whole context, not in the step. Double precision
            // keeps large positions from losing the fraction that sets the rotation.
            const double a = double(m_pos + t) * double(m_invFreq[size_t(i)]);
            rot[(t * half + i) * 2] = float(std::cos(a));
            rot[(t * half + i) * 2 + 1] = float(std::sin(a));
        }
}

// t is the row within the current step, and rotations() must have filled the table for that step.
// Each head is turned by the same angles.
void Transformer::rope(float *x, int t, int heads)
{
    const int64_t hd = m_hp.headDim, half = m_hp.ropeDim / 2;
    const float *cs = m_scratch.rot.data() + size_t(t) * size_t(half) * 2;
    for (int h = 0; h < heads; ++h) {
        float *v = x + int64_t(h) * hd;
        for (int64_t i = 0; i < half; ++i) {
            const float c = cs[2 * i], s = cs[2 * i + 1];
            // With ropeDim 4, neoxRope pairs values (0, 2) and (1, 3); otherwise the pairs are (0,
            // 1) and (2, 3).
            float &x0 = m_hp.neoxRope ? v[i] : v[2 * i];
            float &x1 = m_hp.neoxRope ? v[i + half] : v[2 * i + 1];
            // Both old values are needed after x0 has been overwritten.
            const float a0 = x0, a1 = x1;
            x0 = a0 * c - a1 * s;
            x1 = a0 * s + a1 * c;
        }
    }
}

// Adds a block's output to x and normalises the sum into xn, in one pass over each row. add may be
// xn itself, as both blocks pass it: a row is fully added before its normalised values overwrite
// it. A null add just normalises.
void Transformer::residualNorm(int n, const float *add, const Weight &norm)
{
    const int64_t E = m_hp.embd;
    const float *w = reinterpret_cast<const float *>(norm.t->data);
    float *x = m_scratch.x.data(), *xn = m_scratch.xn.data();
    eachRow(n, [&](int64_t t) {
        float *xr = x + t * E;
        if (add)
            for (int64_t i = 0; i < E; ++i)
                xr[i] += add[t * E + i];
        rmsNorm(xr, w, xn + t * E, E, m_hp.rmsEps);
    });
}

// Expects the step's rotated queries in q, and its keys and values already in the cache. The
// result for each row and head goes to att.
void Transformer::attention(int layer, int n)
{
    const int64_t hd = m_hp.headDim, H = m_hp.heads, kvDim = m_hp.kvHeads * hd;
    const int64_t group = H / m_hp.kvHeads;
    const uint16_t *K = m_kcache.get() + size_t(layer) * size_t(m_ctx) * size_t(kvDim);
    const uint16_t *V = m_vcache.get() + size_t(layer) * size_t(m_ctx) * size_t(kvDim);
    const float *q = m_scratch.q.data();
    float *out = m_scratch.att.data();
    const float scale = 1.0f / std::sqrt(float(hd));
    // The heads that share a key-value head read its rows once, when there are rows enough
    // to keep the pool busy that way; one head per task otherwise (a generated token).
    const int threads = m_threads > 0 ? std::min(m_threads, m_pool.size()) : m_pool.size();
    int64_t perTask = 1;
    // With 16 threads and 8 key-value heads, a 16-row step has 128 row-groups, at least the 64
    // asked for, and shares reads; a single token has 8 and gets one head per task.
    if (int64_t(n) * m_hp.kvHeads >= 4 * int64_t(threads))
        for (int64_t c = std::min<int64_t>(group, kernels::kMaxHeads); c > 1; --c)
            if (group % c == 0) {
                perTask = c;
                break;
            }
    const int64_t tasksPerRow = H / perTask;
    m_pool.parallelFor(int64_t(n) * tasksPerRow, [&](int64_t b, int64_t e) {
        // Per thread: the scores of one task's heads, its queries as floats and as halves.
        thread_local std::vector<float> scores, qv;
        thread_local std::vector<uint16_t> qh;
        // Resized on each run, because a pool thread keeps these buffers between calls, possibly
        // from a step or model of other sizes.
        qv.resize(size_t(perTask * hd));
        qh.resize(size_t(hd));
        for (int64_t task = b; task < e; ++task) {
            // With 8 heads, 2 key-value heads and 2 heads per task there are 4 tasks per row: task
            // 7 is row 1, heads 6 and 7, key-value head 1.
            const int64_t t = task / tasksPerRow, h0 = (task % tasksPerRow) * perTask, kvh = h0 / group;
            const int64_t len = m_pos + t + 1; // causal: the positions up to this row's own
            scores.resize(size_t(perTask * len));
            const float *qs[kernels::kMaxHeads];
            float *os[kernels::kMaxHeads];
            for (int64_t c = 0; c < perTask; ++c) {
                // The query in half precision too, so that both sides of the score are rounded alike.
                float *qc = qv.data() + c * hd;
                kernels::floatsToHalves(q + (t * H + h0 + c) * hd, qh.data(), hd);
                // Adding the halves times 1 to zeros widens them back to floats.
                std::fill(qc, qc + hd, 0.0f);
                kernels::axpyF16(1.0f, qh.data(), qc, hd);
                qs[c] = qc;
                os[c] = out + (t * H + h0 + c) * hd;
                std::fill(os[c], os[c] + hd, 0.0f);
            }
            // The rows start at position 0 of this layer and lie kvDim apart; the offset picks the
            // head's part within each row.
            const uint16_t *keys = K + kvh * hd, *values = V + kvh * hd;
            // scores = q . keys / sqrt(headDim)
            kernels::rowDotsF16(keys, kvDim, len, qs, int(perTask), hd, scale, scores.data(), len);
            // scores = softmax(scores)
            for (int64_t c = 0; c < perTask; ++c) {
                float *sc = scores.data() + c * len;
                // Subtracting the maximum makes the largest exponent 0, so exp cannot overflow and
                // the sum is at least 1. Scores 1000 and 999 become 1 and 0.368, then 0.731 and
                // 0.269.
                const float mx = *std::max_element(sc, sc + len);
                float sum = 0;
                for (int64_t j = 0; j < len; ++j) {
                    sc[j] = std::exp(sc[j] - mx);
                    sum += sc[j];
                }
                const float inv = 1.0f / sum;
                for (int64_t j = 0; j < len; ++j)
                    sc[j] *= inv;
            }
            // out = scores . values
            kernels::rowSumsF16(values, kvDim, len, scores.data(), len, int(perTask), os, hd);
        }
    }, m_threads);
}

// Expects this layer's attention norm of x in xn, and leaves the feed-forward norm there. The
// cache is filled for the positions from m_pos on.
void Transformer::attentionBlock(int layer, int n)
{
    const Layer &L = m_layers[size_t(layer)];
    Scratch &s = m_scratch;
    const int64_t E = m_hp.embd, qDim = m_hp.heads * m_hp.headDim, kvDim = m_hp.kvHeads * m_hp.headDim;
    // q, k, v = wq, wk, wv . xn, the activations quantised once for all three
    const MatmulTarget qkv[] = {L.wq.target(s.q.data()), L.wk.target(s.k.data()), L.wv.target(s.v.data())};
    matmulShared(qkv, 3, E, s.xn.data(), n, m_pool, m_threads);
    // Row by row: the biases, q and k rotated to their positions, k and v into the cache
    const size_t at = (size_t(layer) * size_t(m_ctx) + size_t(m_pos)) * size_t(kvDim);
    // This pass must finish for all rows before attention() starts, as row t reads the keys and
    // values of the step's rows 0 to t.
    eachRow(n, [&](int64_t t) {
        float *qr = s.q.data() + t * qDim, *kr = s.k.data() + t * kvDim, *vr = s.v.data() + t * kvDim;
        for (auto [bias, row, dim] : {std::tuple{L.bq, qr, qDim}, std::tuple{L.bk, kr, kvDim},
                                      std::tuple{L.bv, vr, kvDim}})
            if (bias)
                for (int64_t i = 0; i < dim; ++i)
                    row[i] += bias[i];
        // Queries and keys are rotated, values are not. Keys are cached after their rotation,
        // which depends on their own position alone, so later steps use them as they are.
        rope(qr, int(t), int(m_hp.heads));
        rope(kr, int(t), int(m_hp.kvHeads));
        kernels::floatsToHalves(kr, m_kcache.get() + at + size_t(t * kvDim), kvDim);
        kernels::floatsToHalves(vr, m_vcache.get() + at + size_t(t * kvDim), kvDim);
    });
    // att = softmax(q k^T / sqrt(headDim)) v, per head over the cached positions
    attention(layer, n);
    // x += wo . att, then xn = the feed-forward norm of x
    matmul(L.wo, s.att.data(), n, s.xn.data());
    residualNorm(n, s.xn.data(), L.ffnNorm);
}

// Expects the feed-forward norm of x in xn. The product replaces the gate values in place, and
// down then reads them.
void Transformer::feedForwardBlock(int layer, int n)
{
    const Layer &L = m_layers[size_t(layer)];
    Scratch &s = m_scratch;
    const int64_t E = m_hp.embd, F = m_hp.ffn;
    // gate = silu(gate . xn) * (up . xn), on each band of rows as soon as both products wrote it
    float *g = s.gate.data();
    const float *u = s.up.data();
    // A band r0 to r1 covers those columns of all n rows, so each row t is entered at t * F + r0.
    // For a gate value of 2 and an up value of 0.5: 2 / (1 + exp(-2)) is 1.762, and the result
    // 0.881.
    matmulPaired(L.gate.target(g), L.up.target(s.up.data()), E, s.xn.data(), n, [&](int64_t r0, int64_t r1) {
        for (int64_t t = 0; t < n; ++t)
            for (int64_t i = t * F + r0; i < t * F + r1; ++i)
                g[i] = g[i] / (1.0f + std::exp(-g[i])) * u[i];
    }, m_pool, m_threads);
    // x += down . gate, then xn = the next layer's attention norm of x (the output norm after the last)
    matmul(L.down, g, n, s.xn.data());
    // The last layer has no successor, so x gets the output norm that the logits are computed
    // from.
    residualNorm(n, s.xn.data(), layer + 1 < m_hp.layers ? m_layers[size_t(layer) + 1].attnNorm : m_outNorm);
}

// Appends n tokens to the context at m_pos. logits gets vocab values per row: for the last token
// alone, or for each token when allLogits is set.
void Transformer::forward(const int32_t *tokens, int n, std::vector<float> &logits, bool allLogits)
{
    if (n <= 0)
        throw Error("nothing to run");
    // Each position needs its own cache row: with a context of 2048 and m_pos at 2000, 48 tokens
    // fit and 49 are refused.
    if (m_pos + n > m_ctx)
        throw Error("the text is longer than the model's context of " + std::to_string(m_ctx) + " tokens");
    m_scratch.reserve(n, m_hp);
    // x = the tokens' embedding rows
    embed(tokens, n);
    // The rotation of every position of this step, shared by all layers
    rotations(n);
    // xn = the first attention norm of x
    residualNorm(n, nullptr, m_layers[0].attnNorm);
    // The order is fixed: each block takes its input from the xn that the one before it left.
    for (int l = 0; l < int(m_hp.layers); ++l) {
        attentionBlock(l, n);
        feedForwardBlock(l, n);
    }
    // logits = output . xn (xn holds the output norm of x now), for the last row or all of them
    const int first = allLogits ? 0 : n - 1;
    // For n = 5 without allLogits, first is 4 and one row is computed, which spares the output
    // matrix the four rows not asked for.
    const int outRows = n - first;
    logits.resize(size_t(outRows) * size_t(m_hp.vocab));
    matmul(m_output, m_scratch.xn.data() + size_t(first) * size_t(m_hp.embd), outRows, logits.data());
    // Moved last, since rotations, attention and the cache offsets all count from the step's first
    // position. After a throw the next call starts at the same position and overwrites its cache
    // rows.
    m_pos += n;
}

} // namespace engine::llm
