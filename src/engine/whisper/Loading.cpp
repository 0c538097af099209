#include <algorithm>
#include <cblas.h>
#include <string>
#include <tuple>

#include "engine/common/ThreadPool.h"
#include "engine/common/TensorType.h"
#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

namespace {

std::string shapeText(const int64_t *ne, int n)
{
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

} // namespace

const TensorView &Transcriber::tensor(const std::string &name, std::initializer_list<int64_t> shape) const
{
    auto it = m_file.tensors().find(name);
    if (it == m_file.tensors().end())
        throw Error("missing tensor '" + name + "'");
    const TensorView &t = it->second;
    std::vector<int64_t> want(shape);
    bool ok = true;
    for (size_t i = 0; i < 4; ++i)
        if (t.ne[i] != (i < want.size() ? want[i] : 1))
            ok = false;
    // A vector may also be stored as a 1 x n matrix (the conv biases are).
    if (!ok && want.size() == 1 && t.ne[0] == 1 && t.ne[1] == want[0] && t.ne[2] == 1 && t.ne[3] == 1)
        ok = true;
    if (!ok)
        throw Error("tensor '" + name + "' has shape " + shapeText(t.ne, t.nDims) + ", expected " +
                    shapeText(want.data(), int(want.size())));
    return t;
}

std::vector<float> Transcriber::floats(const std::string &name, std::initializer_list<int64_t> shape) const
{
    const TensorView &t = tensor(name, shape);
    std::vector<float> out(size_t(t.elements()));
    const size_t rb = t.bytes / size_t(t.rows());
    for (int64_t r = 0; r < t.rows(); ++r)
        dequantizeRow(t.type, t.data + size_t(r) * rb, out.data() + r * t.ne[0], t.ne[0]);
    return out;
}

const float *Transcriber::floatsOrMapped(const std::string &name, std::initializer_list<int64_t> shape,
                                          std::vector<float> &store) const
{
    const TensorView &t = tensor(name, shape);
    if (t.type == TensorType::F32 && reinterpret_cast<uintptr_t>(t.data) % alignof(float) == 0)
        return reinterpret_cast<const float *>(t.data);
    store = floats(name, shape);
    return store.data();
}

Linear Transcriber::linear(const std::string &name, int64_t out, int64_t in, bool bias) const
{
    Linear l;
    l.w = &tensor(name + ".weight", {in, out});
    if (bias)
        l.b = floats(name + ".bias", {out});
    return l;
}

Norm Transcriber::norm(const std::string &name, int64_t d) const
{
    return Norm{floats(name + ".weight", {d}), floats(name + ".bias", {d})};
}

Transcriber::Transcriber(const std::string &path, const EngineOptions &options)
    : m_file(path), m_hp(m_file.hparams()), m_sp(specialTokens(m_hp.nVocab, m_file.vocab())),
      m_suppress(suppressedTokens(m_file.vocab(), m_sp)),
      m_threads(options.maxThreads > 0 ? options.maxThreads : 0), m_padding(options.padding),
      m_desktopLanguage(languageIndex(options.desktopLanguage)),
      m_pool(ThreadPool::shared()),
      m_mel(m_file.melFilters(), m_hp.nMels)
{
    // OpenBLAS must not start threads of its own: the work is split over the shared pool.
    openblas_set_num_threads(1);

    const int64_t da = m_hp.nAudioState, dt = m_hp.nTextState, ctx = m_hp.nAudioCtx;
    // The parts encoder and decoder blocks share, under the block's prefix.
    auto selfAttention = [this](auto &l, const std::string &p, int64_t d) {
        l.attnLn = norm(p + ".attn_ln", d);
        l.q = linear(p + ".attn.query", d, d, true);
        l.k = linear(p + ".attn.key", d, d, false);
        l.v = linear(p + ".attn.value", d, d, true);
        l.o = linear(p + ".attn.out", d, d, true);
    };
    auto mlp = [this](auto &l, const std::string &p, int64_t d) {
        l.mlpLn = norm(p + ".mlp_ln", d);
        l.fc1 = linear(p + ".mlp.0", 4 * d, d, true);
        l.fc2 = linear(p + ".mlp.2", d, 4 * d, true);
    };
    m_w.conv1W = floats("encoder.conv1.weight", {3, m_hp.nMels, da});
    m_w.conv1B = floats("encoder.conv1.bias", {da});
    m_w.conv2W = floats("encoder.conv2.weight", {3, da, da});
    m_w.conv2B = floats("encoder.conv2.bias", {da});
    m_w.encPos = floatsOrMapped("encoder.positional_embedding", {da, ctx}, m_w.encPosStore);
    for (int i = 0; i < m_hp.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        EncoderLayer l;
        selfAttention(l, p, da);
        mlp(l, p, da);
        m_w.enc.push_back(std::move(l));
    }
    m_w.lnPost = norm("encoder.ln_post", da);

    m_w.decPos = floatsOrMapped("decoder.positional_embedding", {dt, m_hp.nTextCtx}, m_w.decPosStore);
    m_w.tokEmb = &tensor("decoder.token_embedding.weight", {dt, m_hp.nVocab});
    for (int i = 0; i < m_hp.nTextLayer; ++i) {
        const std::string p = "decoder.blocks." + std::to_string(i);
        DecoderLayer l;
        selfAttention(l, p, dt);
        l.crossLn = norm(p + ".cross_attn_ln", dt);
        l.cq = linear(p + ".cross_attn.query", dt, dt, true);
        l.ck = linear(p + ".cross_attn.key", dt, da, false);
        l.cv = linear(p + ".cross_attn.value", dt, da, true);
        l.co = linear(p + ".cross_attn.out", dt, dt, true);
        mlp(l, p, dt);
        m_w.dec.push_back(std::move(l));
    }
    m_w.decLn = norm("decoder.ln", dt);

    size_t known = 0;
    known += 4 + 1; // conv weights and biases, encoder positions
    known += size_t(m_hp.nAudioLayer) * 15 + 2;
    known += 2 + size_t(m_hp.nTextLayer) * 24 + 2;
    if (m_file.tensors().size() != known) {
        for (const auto &[name, t] : m_file.tensors()) {
            (void)t;
            const bool ours = name.rfind("encoder.", 0) == 0 || name.rfind("decoder.", 0) == 0;
            if (!ours)
                throw Error("unexpected tensor '" + name + "' in the model file");
        }
        throw Error("the model file has " + std::to_string(m_file.tensors().size()) + " tensors, expected " +
                    std::to_string(known));
    }

    // Conv kernels regrouped by tap: [tap][out][in], one product per tap.
    auto byTap = [](const std::vector<float> &w, int64_t out, int64_t in) {
        std::vector<float> r(w.size());
        for (int64_t o = 0; o < out; ++o)
            for (int64_t c = 0; c < in; ++c)
                for (int64_t j = 0; j < 3; ++j)
                    r[size_t((j * out + o) * in + c)] = w[size_t((o * in + c) * 3 + j)];
        return r;
    };
    m_w.conv2W = byTap(m_w.conv2W, da, da);

    // The weights of the products over every audio position, packed once in the panels the
    // product reads; the file's copy is then read no more.
    auto pack = [this](Linear &l) {
        l.panels = packDenseWeights(l.w->type, l.w->data, l.w->ne[1], l.w->ne[0], m_pool);
        if (!l.panels.empty())
            m_file.releasePages(*l.w);
    };
    for (EncoderLayer &l : m_w.enc)
        for (Linear *p : {&l.q, &l.k, &l.v, &l.o, &l.fc1, &l.fc2})
            pack(*p);
    for (DecoderLayer &l : m_w.dec) {
        pack(l.ck);
        pack(l.cv);
    }

    // Scratch (prewarmed: touched now, not at the first transcription). The encoder's rows
    // and the decoder's rows are never in use at once: they share one float arena. The
    // decoder's key-value cache is half precision, in storage of its own.
    m_crossK.assign(size_t(m_hp.nTextLayer), std::vector<uint16_t>(size_t(ctx * dt)));
    m_crossV.assign(size_t(m_hp.nTextLayer), std::vector<uint16_t>(size_t(ctx * dt)));
    // The longest batch is the first: the previous text (up to half the context) and the start tokens.
    m_maxBatch = std::min<int64_t>(m_hp.nTextCtx, m_hp.nTextCtx / 2 + 4);
    const size_t rowsB = size_t(m_maxBatch);
    const size_t encRow = size_t(ctx * da);
    // x, h, q, then keys and values (later the MLP's hidden rows).
    const size_t kvFloats = size_t(std::max(2 * ctx, std::min<int64_t>(ctx, kMlpRows) * 4) * da);
    const size_t encFloats = 3 * encRow + kvFloats;
    // x, h, q, attention output, then the MLP's hidden rows (four wide).
    const size_t decFloats = 8 * rowsB * size_t(dt);
    m_arena.assign(std::max(encFloats, decFloats), 0.0f);
    float *a = m_arena.data();
    m_x = a;
    m_h = m_x + encRow;
    m_q = m_h + encRow;
    m_kv = m_q + encRow;
    m_dx = a;
    m_dh = m_dx + rowsB * size_t(dt);
    m_dq = m_dh + rowsB * size_t(dt);
    m_da = m_dq + rowsB * size_t(dt);
    m_df = m_da + rowsB * size_t(dt);
    const size_t cacheHalves = size_t(m_hp.nTextLayer) * size_t(m_hp.nTextCtx) * size_t(dt);
    m_selfCache.assign(2 * cacheHalves, 0);
    m_selfK = m_selfCache.data();
    m_selfV = m_selfK + cacheHalves;
    if (valuePanels(da / m_hp.nAudioHead))
        m_valuePanels.assign(encRow, 0.0f);
    m_scores.assign(size_t(m_pool.size()) * size_t(std::max<int64_t>(ctx, m_hp.nTextCtx)), 0.0f);
    // The largest products denseProduct takes: the encoder's over its rows (the MLP's a block
    // at a time) and the cross-attention's, the decoder's over its longest batch.
    const int64_t mlpRows = std::min<int64_t>(ctx, kMlpRows);
    for (const auto &[rows, cols, n] : {std::tuple{da, da, ctx}, {4 * da, da, mlpRows}, {da, 4 * da, mlpRows},
                                        {dt, da, ctx}, {4 * dt, dt, m_maxBatch}, {dt, 4 * dt, m_maxBatch}})
        m_dense.fit(rows, cols, n);
}

} // namespace engine::whisper
