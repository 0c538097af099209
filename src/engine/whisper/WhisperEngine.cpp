#include "engine/whisper/WhisperEngine.h"

#include <algorithm>
#include <cctype>
#include <cblas.h>
#include <chrono>
#include <cmath>
#include <cstring>
#include <iterator>
#include <limits>
#include <mutex>
#include <random>
#include <zlib.h>

#include "engine/common/ThreadPool.h"
#include "engine/common/TensorType.h"
#include "engine/whisper/DenseProduct.h"
#include "engine/whisper/Loudness.h"
#include "engine/whisper/Vector.h"
#include "engine/whisper/WhisperModel.h"

namespace engine::whisper {

namespace {

using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t0)
{
    return std::chrono::duration<double, std::milli>(Clock::now() - t0).count();
}

constexpr float kNegInf = -std::numeric_limits<float>::infinity();
constexpr float kLnEps = 1e-5f;

// Decoding defaults of the reference transcriber.
constexpr float kTemperatures[] = {0.0f, 0.2f, 0.4f, 0.6f, 0.8f, 1.0f};
constexpr int kBestOf = 5;
constexpr double kCompressionRatioThreshold = 2.4;
constexpr double kLogprobThreshold = -1.0;
constexpr double kNoSpeechThreshold = 0.6;
// A first decoding at least this sure of itself that repeats whole phrases is taken as said.
constexpr double kSureLogprob = -0.5;
constexpr int kMaxInitialTimestamp = 50; // 1 s in 20 ms steps
constexpr int kInputStride = 2;          // mel frames per encoder position
constexpr int64_t kMsPerTimestamp = 20;
constexpr int64_t kDenseRows = 64;       // from this many activation rows on: denseProduct
// Tokens a window of speech can need: fast speech in the scripts that take the most tokens
// per second stays far below this rate; decoding past it is a loop or a repeated prompt.
constexpr int kBudgetTokens = 16;
constexpr int kBudgetTokensPerSecond = 25;
constexpr int kFallbackSamples = 2;
// How much likelier than the desktop's language a detected language must be to be taken.
constexpr float kDesktopPrior = 2.0f;

std::string shapeText(const int64_t *ne, int n)
{
    std::string s = "[";
    for (int i = 0; i < n; ++i)
        s += (i ? ", " : "") + std::to_string(ne[i]);
    return s + "]";
}

void layerNorm(const float *x, int64_t n, int64_t d, const Norm &nrm, float *y)
{
    for (int64_t i = 0; i < n; ++i) {
        const float *xi = x + i * d;
        float *yi = y + i * d;
        double mean = 0;
        for (int64_t j = 0; j < d; ++j)
            mean += xi[j];
        mean /= double(d);
        double var = 0;
        for (int64_t j = 0; j < d; ++j) {
            const double t = xi[j] - mean;
            var += t * t;
        }
        var /= double(d);
        const float inv = float(1.0 / std::sqrt(var + kLnEps));
        const float m = float(mean);
        for (int64_t j = 0; j < d; ++j)
            yi[j] = (xi[j] - m) * inv * nrm.g[size_t(j)] + nrm.b[size_t(j)];
    }
}

using vec::softmaxRow;

double compressionRatio(const std::string &text)
{
    if (text.empty())
        return 0.0;
    uLongf len = compressBound(uLong(text.size()));
    std::vector<Bytef> buf(len);
    if (compress2(buf.data(), &len, reinterpret_cast<const Bytef *>(text.data()), uLong(text.size()),
                  Z_DEFAULT_COMPRESSION) != Z_OK || len == 0)
        return 0.0;
    return double(text.size()) / double(len);
}

// The text tokens (timestamps left out).
std::vector<int32_t> textTokens(const std::vector<int32_t> &tokens, int32_t timestampBegin)
{
    std::vector<int32_t> text;
    std::copy_if(tokens.begin(), tokens.end(), std::back_inserter(text), [&](int32_t t) { return t < timestampBegin; });
    return text;
}

// A repetition loop of the decoder: one run of at most kLoopUnit text tokens repeated back
// to back at least kLoopRepeats times, over at least half of the text (timestamps left out).
// Speech that repeats itself repeats whole phrases, far longer than the unit.
constexpr size_t kLoopUnit = 16;
constexpr size_t kLoopRepeats = 4;

bool isShortLoop(const std::vector<int32_t> &tokens, int32_t timestampBegin)
{
    const std::vector<int32_t> text = textTokens(tokens, timestampBegin);
    const size_t n = text.size();
    for (size_t unit = 1; unit <= kLoopUnit && unit * kLoopRepeats <= n; ++unit) {
        size_t run = 0; // positions so far that equal the one a unit earlier
        for (size_t i = unit; i < n; ++i) {
            run = text[i] == text[i - unit] ? run + 1 : 0;
            const size_t span = run + unit;
            if (span >= unit * kLoopRepeats && 2 * span >= n)
                return true;
        }
    }
    return false;
}

int tokenBudget(int64_t frames)
{
    return kBudgetTokens + int((frames * kHop * kBudgetTokensPerSecond + kSampleRate - 1) / kSampleRate);
}

std::string trim(const std::string &s)
{
    const char *ws = " \t\r\n\f\v";
    const size_t b = s.find_first_not_of(ws);
    if (b == std::string::npos)
        return {};
    const size_t e = s.find_last_not_of(ws);
    return s.substr(b, e - b + 1);
}

} // namespace

const TensorView &WhisperModel::tensor(const std::string &name, std::initializer_list<int64_t> shape) const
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

std::vector<float> WhisperModel::floats(const std::string &name, std::initializer_list<int64_t> shape) const
{
    const TensorView &t = tensor(name, shape);
    std::vector<float> out(size_t(t.elements()));
    const size_t rb = t.bytes / size_t(t.rows());
    for (int64_t r = 0; r < t.rows(); ++r)
        dequantizeRow(t.type, t.data + size_t(r) * rb, out.data() + r * t.ne[0], t.ne[0]);
    return out;
}

const float *WhisperModel::floatsOrMapped(const std::string &name, std::initializer_list<int64_t> shape,
                                          std::vector<float> &store) const
{
    const TensorView &t = tensor(name, shape);
    if (t.type == TensorType::F32 && reinterpret_cast<uintptr_t>(t.data) % alignof(float) == 0)
        return reinterpret_cast<const float *>(t.data);
    store = floats(name, shape);
    return store.data();
}

Linear WhisperModel::linear(const std::string &name, int64_t out, int64_t in, bool bias) const
{
    Linear l;
    l.w = &tensor(name + ".weight", {in, out});
    if (bias)
        l.b = floats(name + ".bias", {out});
    return l;
}

Norm WhisperModel::norm(const std::string &name, int64_t d) const
{
    return Norm{floats(name + ".weight", {d}), floats(name + ".bias", {d})};
}

WhisperModel::WhisperModel(const std::string &path, const EngineOptions &options)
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
    m_conv1W = floats("encoder.conv1.weight", {3, m_hp.nMels, da});
    m_conv1B = floats("encoder.conv1.bias", {da});
    m_conv2W = floats("encoder.conv2.weight", {3, da, da});
    m_conv2B = floats("encoder.conv2.bias", {da});
    m_encPos = floatsOrMapped("encoder.positional_embedding", {da, ctx}, m_encPosStore);
    for (int i = 0; i < m_hp.nAudioLayer; ++i) {
        const std::string p = "encoder.blocks." + std::to_string(i);
        EncoderLayer l;
        selfAttention(l, p, da);
        mlp(l, p, da);
        m_enc.push_back(std::move(l));
    }
    m_lnPost = norm("encoder.ln_post", da);

    m_decPos = floatsOrMapped("decoder.positional_embedding", {dt, m_hp.nTextCtx}, m_decPosStore);
    m_tokEmb = &tensor("decoder.token_embedding.weight", {dt, m_hp.nVocab});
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
        m_dec.push_back(std::move(l));
    }
    m_decLn = norm("decoder.ln", dt);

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
    m_conv2W = byTap(m_conv2W, da, da);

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
    m_scores.assign(size_t(m_pool.size()) * size_t(std::max<int64_t>(ctx, m_hp.nTextCtx)), 0.0f);
    // The widest weights that denseProduct takes: the MLP's (text and audio states alike).
    m_wide.assign(size_t(4 * std::max(da, dt) * std::max(da, dt)), 0.0f);
}

int WhisperModel::threadsFor(int64_t work) const
{
    // Below this many multiply-adds, waking the pool costs more than it saves.
    constexpr int64_t kSerialWork = 1 << 17;
    return work < kSerialWork ? 1 : m_threads;
}

void WhisperModel::apply(const Linear &l, const float *x, int64_t n, float *y, Epilogue ep, float *tmp)
{
    const int64_t rows = l.w->ne[1], cols = l.w->ne[0];
    float *dst = ep == Epilogue::Add ? tmp : y;
    if (n >= kDenseRows && denseProductTakes(l.w->type))
        denseProduct(l.w->type, l.w->data, rows, cols, x, n, dst, m_wide.data(), m_pool, m_threads);
    else
        matmul(l.w->type, l.w->data, rows, cols, x, n, dst, m_pool, threadsFor(rows * cols * n));
    const float *bias = l.b.empty() ? nullptr : l.b.data();
    auto finish = [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i) {
            float *d = dst + i * rows;
            float *out = y + i * rows;
            if (bias)
                for (int64_t r = 0; r < rows; ++r)
                    d[r] += bias[r];
            if (ep == Epilogue::Gelu)
                vec::geluRow(d, rows);
            else if (ep == Epilogue::Add)
                for (int64_t r = 0; r < rows; ++r)
                    out[r] += d[r];
        }
    };
    m_pool.parallelFor(n, finish, threadsFor(n * rows * 16));
}

void WhisperModel::attention(const float *q, int64_t n, const float *k, const float *v, int64_t m, int heads,
                             int64_t d, int64_t causalBase, float *out)
{
    const int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    // Query blocks: fat enough that packing the keys and values for each block stays small.
    constexpr int64_t kBlock = 128;
    const int64_t blocks = (n + kBlock - 1) / kBlock;
    m_pool.parallelFor(int64_t(heads) * blocks, [&](int64_t tb, int64_t te) {
        std::unique_ptr<float[]> scores(new float[size_t(kBlock * m)]);
        for (int64_t t = tb; t < te; ++t) {
            const int64_t h = t / blocks, i0 = (t % blocks) * kBlock, nb = std::min(kBlock, n - i0);
            // Keys visible to the last query of the block.
            const int64_t mm = causalBase >= 0 ? std::min(m, causalBase + i0 + nb) : m;
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nb), int(mm), int(dh), scale,
                        q + i0 * d + h * dh, int(d), k + h * dh, int(d), 0.0f, scores.get(), int(mm));
            for (int64_t i = 0; i < nb; ++i) {
                float *s = scores.get() + i * mm;
                const int64_t visible = causalBase >= 0 ? std::min(mm, causalBase + i0 + i + 1) : mm;
                for (int64_t j = visible; j < mm; ++j)
                    s[j] = kNegInf;
                softmaxRow(s, mm);
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasNoTrans, int(nb), int(dh), int(mm), 1.0f, scores.get(),
                        int(mm), v + h * dh, int(d), 0.0f, out + i0 * d + h * dh, int(d));
        }
    }, m_threads);
}

void WhisperModel::encode(const float *mel)
{
    const int64_t nm = m_hp.nMels, da = m_hp.nAudioState, ctx = m_hp.nAudioCtx, frames = kWindowFrames;
    const int64_t k1 = nm * 3;

    // Both convolutions, one block of conv2 output rows at a time: conv1 (kernel 3,
    // padding 1) as im2col and one product for the input rows the block needs, then conv2
    // (kernel 3, stride 2, padding 1), where output t takes conv1 rows 2t-1, 2t and 2t+1:
    // tap j is one product over every other row (row stride 2 * da). GELU after each.
    constexpr int64_t kRows = 64;
    const float *w2 = m_conv2W.data();
    float *y = m_x;
    m_pool.parallelFor((ctx + kRows - 1) / kRows, [&](int64_t b, int64_t e) {
        std::vector<float> col(size_t((2 * kRows + 1) * k1)), h1(size_t((2 * kRows + 1) * da));
        for (int64_t blk = b; blk < e; ++blk) {
            const int64_t r0 = blk * kRows, nr = std::min(kRows, ctx - r0);
            const int64_t base = std::max<int64_t>(0, 2 * r0 - 1), end = std::min(frames, 2 * (r0 + nr));
            const int64_t nh = end - base;
            for (int64_t t = base; t < end; ++t) {
                float *row = col.data() + (t - base) * k1;
                for (int64_t c = 0; c < nm; ++c)
                    for (int64_t j = 0; j < 3; ++j) {
                        const int64_t s = t + j - 1;
                        row[c * 3 + j] = (s >= 0 && s < frames) ? mel[c * frames + s] : 0.0f;
                    }
            }
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nh), int(da), int(k1), 1.0f, col.data(),
                        int(k1), m_conv1W.data(), int(k1), 0.0f, h1.data(), int(da));
            for (int64_t i = 0; i < nh; ++i) {
                float *row = h1.data() + i * da;
                for (int64_t c = 0; c < da; ++c)
                    row[c] += m_conv1B[size_t(c)];
                vec::geluRow(row, da);
            }
            // Taps 1 and 2 read rows 2t and 2t + 1, always inside the window.
            for (int64_t j = 1; j < 3; ++j)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(nr), int(da), int(da), 1.0f,
                            h1.data() + (2 * r0 + j - 1 - base) * da, int(2 * da), w2 + j * da * da, int(da),
                            j == 1 ? 0.0f : 1.0f, y + r0 * da, int(da));
            // Tap 0 reads row 2t - 1: none for t = 0 (the zero padding).
            const int64_t s0 = std::max<int64_t>(r0, 1);
            if (r0 + nr > s0)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(r0 + nr - s0), int(da), int(da), 1.0f,
                            h1.data() + (2 * s0 - 1 - base) * da, int(2 * da), w2, int(da), 1.0f, y + s0 * da,
                            int(da));
            for (int64_t i = r0; i < r0 + nr; ++i) {
                float *row = y + i * da;
                for (int64_t c = 0; c < da; ++c)
                    row[c] += m_conv2B[size_t(c)];
                vec::geluRow(row, da);
            }
        }
    }, m_threads);
    for (size_t i = 0; i < size_t(ctx * da); ++i)
        m_x[i] += m_encPos[i];

    float *x = m_x, *h = m_h;
    for (const EncoderLayer &l : m_enc) {
        m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, l.attnLn, h + b * da); },
                           m_threads);
        apply(l.q, h, ctx, m_q, Epilogue::None, nullptr);
        apply(l.k, h, ctx, m_kv, Epilogue::None, nullptr);
        apply(l.v, h, ctx, (m_kv + ctx * da), Epilogue::None, nullptr);
        attention(m_q, ctx, m_kv, (m_kv + ctx * da), ctx, m_hp.nAudioHead, da, -1, h);
        apply(l.o, h, ctx, x, Epilogue::Add, m_q); // q is free again
        m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, l.mlpLn, h + b * da); },
                           m_threads);
        for (int64_t r0 = 0; r0 < ctx; r0 += kMlpRows) {
            const int64_t nr = std::min(kMlpRows, ctx - r0);
            apply(l.fc1, h + r0 * da, nr, m_kv, Epilogue::Gelu, nullptr);
            apply(l.fc2, m_kv, nr, x + r0 * da, Epilogue::Add, m_q);
        }
    }
    m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, m_lnPost, h + b * da); },
                       m_threads);

    // Cross-attention keys and values, once per window.
    const int64_t dt = m_hp.nTextState;
    for (size_t i = 0; i < m_dec.size(); ++i) {
        apply(m_dec[i].ck, h, ctx, m_q, Epilogue::None, nullptr);
        apply(m_dec[i].cv, h, ctx, m_kv, Epilogue::None, nullptr);
        m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) {
            vec::toHalf(m_q + b * dt, m_crossK[i].data() + b * dt, (e - b) * dt);
            vec::toHalf(m_kv + b * dt, m_crossV[i].data() + b * dt, (e - b) * dt);
        }, m_threads);
    }
}

void WhisperModel::halfAttention(const float *q, int64_t n, const uint16_t *k, const uint16_t *v, int64_t m,
                                 int64_t causalBase, float *out)
{
    const int64_t d = m_hp.nTextState, heads = m_hp.nTextHead, dh = d / heads;
    const int64_t stride = std::max<int64_t>(m_hp.nAudioCtx, m_hp.nTextCtx);
    const float scale = 1.0f / std::sqrt(float(dh));
    // One scratch row per slot; the pool runs each slot on one thread.
    const int64_t tasks = n * heads;
    const int64_t slots = std::min<int64_t>(tasks, m_pool.size());
    m_pool.parallelFor(slots, [&](int64_t sb, int64_t se) {
        for (int64_t slot = sb; slot < se; ++slot) {
            float *scores = m_scores.data() + slot * stride;
            for (int64_t t = slot; t < tasks; t += slots) {
                const int64_t i = t / heads, hh = t % heads;
                const int64_t visible = causalBase >= 0 ? std::min(m, causalBase + i + 1) : m;
                vec::attendHalf(q + i * d + hh * dh, k + hh * dh, v + hh * dh, visible, d, dh, scale, scores,
                                out + i * d + hh * dh);
            }
        }
    }, threadsFor(n * m * d * 2));
}

void WhisperModel::decodeStep(const int32_t *tokens, int64_t n, int64_t pos, const std::vector<int64_t> &want,
                              std::vector<float> &logits)
{
    const int64_t d = m_hp.nTextState;
    if (pos + n > m_hp.nTextCtx || n > m_maxBatch)
        throw Error("decoder context exceeded");
    const size_t erb = m_tokEmb->bytes / size_t(m_tokEmb->rows());
    float *x = m_dx, *h = m_dh;
    for (int64_t i = 0; i < n; ++i) {
        dequantizeRow(m_tokEmb->type, m_tokEmb->data + size_t(tokens[i]) * erb, x + i * d, d);
        const float *p = m_decPos + (pos + i) * d;
        for (int64_t j = 0; j < d; ++j)
            x[i * d + j] += p[j];
    }
    for (size_t li = 0; li < m_dec.size(); ++li) {
        const DecoderLayer &l = m_dec[li];
        layerNorm(x, n, d, l.attnLn, h);
        uint16_t *kc = m_selfK + li * size_t(m_hp.nTextCtx) * size_t(d);
        uint16_t *vc = m_selfV + li * size_t(m_hp.nTextCtx) * size_t(d);
        if (n < kDenseRows) {
            // The three projections of one input in one pass over the pool.
            float *kOut = m_df, *vOut = m_df + n * d;
            const MatmulTarget qkv[] = {{l.q.w->type, l.q.w->data, d, m_dq},
                                        {l.k.w->type, l.k.w->data, d, kOut},
                                        {l.v.w->type, l.v.w->data, d, vOut}};
            matmulShared(qkv, 3, d, h, n, m_pool, threadsFor(3 * d * d * n));
            for (int64_t i = 0; i < n; ++i)
                for (int64_t j = 0; j < d; ++j) {
                    m_dq[i * d + j] += l.q.b[size_t(j)];
                    vOut[i * d + j] += l.v.b[size_t(j)];
                }
            vec::toHalf(kOut, kc + pos * d, n * d);
            vec::toHalf(vOut, vc + pos * d, n * d);
        } else {
            apply(l.q, h, n, m_dq, Epilogue::None, nullptr);
            apply(l.k, h, n, m_da, Epilogue::None, nullptr);
            vec::toHalf(m_da, kc + pos * d, n * d);
            apply(l.v, h, n, m_da, Epilogue::None, nullptr);
            vec::toHalf(m_da, vc + pos * d, n * d);
        }
        halfAttention(m_dq, n, kc, vc, pos + n, pos, m_da);
        apply(l.o, m_da, n, x, Epilogue::Add, m_dq); // q is free again

        layerNorm(x, n, d, l.crossLn, h);
        apply(l.cq, h, n, m_dq, Epilogue::None, nullptr);
        halfAttention(m_dq, n, m_crossK[li].data(), m_crossV[li].data(), m_hp.nAudioCtx, -1, m_da);
        apply(l.co, m_da, n, x, Epilogue::Add, m_dq);

        layerNorm(x, n, d, l.mlpLn, h);
        apply(l.fc1, h, n, m_df, Epilogue::Gelu, nullptr);
        apply(l.fc2, m_df, n, x, Epilogue::Add, m_dq);
    }
    for (size_t w = 0; w < want.size(); ++w)
        layerNorm(x + want[w] * d, 1, d, m_decLn, h + int64_t(w) * d);
    logits.resize(want.size() * size_t(m_hp.nVocab));
    matmul(m_tokEmb->type, m_tokEmb->data, m_hp.nVocab, d, h, int64_t(want.size()), logits.data(), m_pool,
           threadsFor(int64_t(m_hp.nVocab) * d * int64_t(want.size())));
}

std::vector<float> WhisperModel::startLogits()
{
    std::vector<float> logits;
    const int32_t sot = m_sp.sot;
    decodeStep(&sot, 1, 0, {0}, logits);
    return logits;
}

double WhisperModel::noSpeechProb(const std::vector<float> &startLogits) const
{
    std::vector<float> p(startLogits);
    softmaxRow(p.data(), int64_t(p.size()));
    return p[size_t(m_sp.noSpeech)];
}

int32_t WhisperModel::detectLanguage(const std::vector<float> &logits)
{
    // Softmax over the language tokens alone.
    const float *lang = logits.data() + m_sp.firstLanguage;
    const int32_t n = m_sp.languageCount;
    const int32_t best = int32_t(std::max_element(lang, lang + n) - lang);
    m_languageProbs.assign(size_t(n), 0.0f);
    double sum = 0;
    for (int32_t i = 0; i < n; ++i)
        sum += std::exp(double(lang[i]) - double(lang[best]));
    for (int32_t i = 0; i < n; ++i)
        m_languageProbs[size_t(i)] = float(std::exp(double(lang[i]) - double(lang[best])) / sum);
    // The desktop's language as a prior: it is taken unless the likeliest language is at
    // least kDesktopPrior times likelier. A detection that is sure of itself stands.
    int32_t chosen = best;
    if (m_desktopLanguage >= 0 && m_desktopLanguage < n &&
        kDesktopPrior * m_languageProbs[size_t(m_desktopLanguage)] > m_languageProbs[size_t(best)])
        chosen = m_desktopLanguage;
    m_stats.language = languageCode(chosen);
    m_stats.languageProb = m_languageProbs[size_t(chosen)];
    return m_sp.firstLanguage + chosen;
}

void WhisperModel::filterLogits(float *logits, const std::vector<int32_t> &sampled)
{
    const int32_t nv = m_hp.nVocab, tb = m_sp.timestampBegin;
    if (sampled.empty()) {
        if (m_sp.space >= 0)
            logits[m_sp.space] = kNegInf;
        logits[m_sp.eot] = kNegInf;
    }
    for (int32_t t : m_suppress)
        logits[t] = kNegInf;

    logits[m_sp.noTimestamps] = kNegInf;
    const size_t len = sampled.size();
    const bool lastTs = len >= 1 && sampled[len - 1] >= tb;
    const bool penultTs = len < 2 || sampled[len - 2] >= tb;
    if (lastTs) {
        if (penultTs)
            std::fill(logits + tb, logits + nv, kNegInf);
        else
            std::fill(logits, logits + m_sp.eot, kNegInf);
    }
    int32_t lastTimestamp = -1;
    for (int32_t t : sampled)
        if (t >= tb)
            lastTimestamp = t;
    if (lastTimestamp >= 0) {
        const int32_t limit = (lastTs && !penultTs) ? lastTimestamp : lastTimestamp + 1;
        std::fill(logits + tb, logits + std::min(limit, nv), kNegInf);
    }
    if (sampled.empty()) {
        std::fill(logits, logits + tb, kNegInf);
        const int32_t lastAllowed = tb + kMaxInitialTimestamp;
        if (lastAllowed + 1 < nv)
            std::fill(logits + lastAllowed + 1, logits + nv, kNegInf);
    }
    // When the timestamps together are likelier than any single text token, take a timestamp
    // (log-sum-exp of the timestamps against the best text token; the normaliser cancels).
    float maxTs = kNegInf, maxText = kNegInf;
    for (int32_t t = tb; t < nv; ++t)
        maxTs = std::max(maxTs, logits[t]);
    for (int32_t t = 0; t < tb; ++t)
        maxText = std::max(maxText, logits[t]);
    if (maxTs != kNegInf) {
        double tsSum = 0;
        for (int32_t t = tb; t < nv; ++t)
            tsSum += double(vec::fastExp(logits[t] - maxTs));
        if (double(maxTs) + std::log(tsSum) > double(maxText))
            std::fill(logits, logits + tb, kNegInf);
    }
}

DecodeResult WhisperModel::decodeOnce(const std::vector<int32_t> &initial, int64_t sotIndex, float temperature,
                                      int maxTokens, std::mt19937 &rng)
{
    DecodeResult r;
    r.temperature = temperature;
    const int64_t n0 = int64_t(initial.size());
    const int32_t nv = m_hp.nVocab;
    const int sampleLen = std::min(m_hp.nTextCtx / 2, maxTokens);
    std::vector<float> logits;
    decodeStep(initial.data(), n0, 0, {sotIndex, n0 - 1}, logits);
    {
        std::vector<float> first(logits.begin(), logits.begin() + nv);
        softmaxRow(first.data(), nv);
        r.noSpeechProb = first[size_t(m_sp.noSpeech)];
        logits.erase(logits.begin(), logits.begin() + nv);
    }
    int64_t pos = n0;
    std::vector<double> probs(static_cast<size_t>(nv));
    for (int step = 0; step < sampleLen; ++step) {
        float *lg = logits.data();
        filterLogits(lg, r.tokens);
        float mx = kNegInf;
        int32_t best = 0;
        for (int32_t t = 0; t < nv; ++t)
            if (lg[t] > mx) {
                mx = lg[t];
                best = t;
            }
        double sum = 0;
        for (int32_t t = 0; t < nv; ++t)
            sum += double(vec::fastExp(lg[t] - mx));
        const double logZ = double(mx) + std::log(sum);
        int32_t next = best;
        if (temperature > 0) {
            double total = 0;
            for (int32_t t = 0; t < nv; ++t) {
                probs[size_t(t)] = lg[t] == kNegInf ? 0.0 : std::exp(double(lg[t] - mx) / temperature);
                total += probs[size_t(t)];
            }
            std::uniform_real_distribution<double> u(0.0, total);
            double pick = u(rng), acc = 0;
            next = best;
            for (int32_t t = 0; t < nv; ++t) {
                acc += probs[size_t(t)];
                if (probs[size_t(t)] > 0 && acc >= pick) {
                    next = t;
                    break;
                }
            }
        }
        r.sumLogprob += double(lg[next]) - logZ;
        ++m_stats.tokens;
        if (next == m_sp.eot)
            break;
        r.tokens.push_back(next);
        if (step + 1 == sampleLen || pos >= m_hp.nTextCtx) {
            r.overlong = true;
            break;
        }
        decodeStep(&next, 1, pos, {0}, logits);
        ++pos;
    }
    r.avgLogprob = r.sumLogprob / double(r.tokens.size() + 1);
    r.text = trim(decodeText(m_file.vocab(), m_sp, r.tokens.data(), r.tokens.size()));
    r.compression = compressionRatio(r.text);
    r.shortLoop = isShortLoop(r.tokens, m_sp.timestampBegin);
    return r;
}

bool WhisperModel::judgedSilent(const DecodeResult &r, const WindowAudio &audio, const std::vector<int32_t> &prompt) const
{
    // The window's audio alone makes the no-speech token likely, and the text is unsure, a
    // repetition loop or longer than the audio can hold (on noise the decoder loops on one
    // short phrase), or the window is quiet beside the recording's speech, or the text only
    // repeats the end of the prompt (after speech, silence is read as the previous text again).
    if (audio.noSpeechProb <= kNoSpeechThreshold)
        return false;
    if (r.avgLogprob <= kLogprobThreshold || r.shortLoop || r.overlong || audio.quiet)
        return true;
    const std::vector<int32_t> text = textTokens(r.tokens, m_sp.timestampBegin);
    const std::vector<int32_t> before = textTokens(prompt, m_sp.timestampBegin);
    return !text.empty() && text.size() <= before.size() && std::equal(text.rbegin(), text.rend(), before.rbegin());
}

DecodeResult WhisperModel::decodeWithFallback(const std::vector<int32_t> &prompt, const WindowAudio &audio, int maxTokens,
                                              std::mt19937 &rng)
{
    std::vector<int32_t> initial;
    if (!prompt.empty()) {
        initial.push_back(m_sp.startOfPrev);
        const size_t keep = std::min(prompt.size(), size_t(m_hp.nTextCtx / 2 - 1));
        initial.insert(initial.end(), prompt.end() - std::ptrdiff_t(keep), prompt.end());
    }
    const int64_t sotIndex = int64_t(initial.size());
    initial.push_back(m_sp.sot);
    if (m_sp.multilingual) {
        initial.push_back(m_language);
        initial.push_back(m_sp.transcribe);
    }

    auto repeats = [](const DecodeResult &r) {
        return r.compression > kCompressionRatioThreshold || r.shortLoop || r.overlong;
    };
    auto unsure = [](const DecodeResult &r) { return r.avgLogprob < kLogprobThreshold; };
    // A confident repetition at two temperatures in a row is what was said (phrases spoken
    // again and again), not a loop of the decoder: sampling does not break it.
    auto spokenRepetition = [&](const DecodeResult &r) {
        return repeats(r) && !unsure(r) && !r.shortLoop && !r.overlong;
    };
    std::vector<DecodeResult> failed;
    // The fallback samples at most kFallbackSamples times the tokens one decoding may take:
    // audio the model cannot read does not run away through every temperature.
    const size_t allowance = size_t(kFallbackSamples * std::min(maxTokens, m_hp.nTextCtx / 2));
    size_t spent = 0;
    for (float t : kTemperatures) {
        if ((m_greedyOnly && t > 0.0f) || spent >= allowance)
            break;
        DecodeResult result;
        if (t == 0.0f) {
            result = decodeOnce(initial, sotIndex, t, maxTokens, rng);
            spent += result.tokens.size() + 1;
        } else {
            double bestScore = -std::numeric_limits<double>::infinity();
            for (int i = 0; i < kBestOf; ++i) {
                DecodeResult c = decodeOnce(initial, sotIndex, t, maxTokens, rng);
                spent += c.tokens.size() + 1;
                const double score = c.sumLogprob / double(std::max<size_t>(c.tokens.size(), 1));
                if (score > bestScore) {
                    bestScore = score;
                    result = std::move(c);
                }
            }
        }
        // Fluent and sure: done. Judged silent: noise is not sampled into text at a higher
        // temperature.
        if ((!repeats(result) && !unsure(result)) || judgedSilent(result, audio, prompt))
            return result;
        // A sure first decoding that repeats whole phrases, ended by the end of text, is speech
        // said again (the decoder's loops run short units or on to the budget).
        if (t == 0.0f && spokenRepetition(result) && result.avgLogprob >= kSureLogprob)
            return result;
        if (spokenRepetition(result) && !failed.empty() && spokenRepetition(failed.back())) {
            if (failed.back().avgLogprob > result.avgLogprob)
                result = std::move(failed.back());
            result.temperature = t;
            return result;
        }
        failed.push_back(std::move(result));
    }
    // Every temperature failed: the likeliest result that does not repeat itself, else the
    // likeliest, reported with the last temperature (it decides whether the prompt restarts).
    const bool anyFluent = std::any_of(failed.begin(), failed.end(), [&](const DecodeResult &d) { return !repeats(d); });
    size_t best = failed.size();
    for (size_t i = 0; i < failed.size(); ++i)
        if ((!anyFluent || !repeats(failed[i])) &&
            (best == failed.size() || failed[i].avgLogprob > failed[best].avgLogprob))
            best = i;
    DecodeResult chosen = std::move(failed[best]);
    chosen.temperature = failed.back().temperature;
    return chosen;
}

std::vector<Segment> WhisperModel::transcribe(const float *samples, std::size_t count)
{
    std::lock_guard lock(m_busy); // the scratch buffers serve one transcription at a time
    m_stats = {};
    std::vector<Segment> out;
    if (count == 0)
        return out;
    if (!samples)
        throw Error("no samples to transcribe");

    const Loudness loudness(samples, count);
    auto t0 = Clock::now();
    const MelSpectrogram mel = m_mel.compute(samples, count, m_pool, m_threads);
    m_stats.melMs = msSince(t0);

    std::mt19937 rng(12345);
    std::vector<float> window(size_t(m_hp.nMels) * kWindowFrames);
    std::vector<int32_t> allTokens;
    size_t promptResetSince = 0;
    const int64_t contentFrames = mel.contentFrames;
    const int32_t tb = m_sp.timestampBegin;
    int64_t seek = 0;
    m_language = -1;
    m_languageProbs.clear();
    m_lastTokens.clear();

    while (seek < contentFrames) {
        const int64_t segmentSize = std::min<int64_t>(kWindowFrames, contentFrames - seek);
        const int64_t offsetMs = seek * kHop * 1000 / kSampleRate;
        const int64_t durationMs = segmentSize * kHop * 1000 / kSampleRate;
        mel.window(seek, segmentSize, window.data(), m_padding);

        auto te = Clock::now();
        encode(window.data());
        m_stats.encoderMs += msSince(te);
        ++m_stats.windows;
        auto td = Clock::now();
        const std::vector<float> start = startLogits();
        const bool languageHere = m_sp.multilingual && m_language < 0;
        if (languageHere) {
            // The language of the first window with speech, read from its own encoder pass.
            auto tl = Clock::now();
            m_language = detectLanguage(start);
            m_stats.languageMs += msSince(tl);
        }
        WindowAudio audio;
        audio.noSpeechProb = noSpeechProb(start);
        const size_t from = size_t(seek) * kHop, to = std::min(count, size_t(seek + segmentSize) * kHop);
        audio.quiet = loudness.loudestIn(from, to) < kQuietRatio * loudness.loudest();

        const std::vector<int32_t> prompt(allTokens.begin() + std::ptrdiff_t(promptResetSince), allTokens.end());
        // A quiet window the model hears no speech in is silent whatever a decoding would say.
        const bool silentAudio = audio.quiet && audio.noSpeechProb > kNoSpeechThreshold;
        const DecodeResult r = silentAudio ? DecodeResult{} : decodeWithFallback(prompt, audio, tokenBudget(segmentSize), rng);
        m_stats.decoderMs += msSince(td);

        if (silentAudio || judgedSilent(r, audio, prompt)) {
            if (languageHere)
                m_language = -1; // the language of silence is no one's
            seek += segmentSize;
            continue;
        }

        const std::vector<int32_t> &tok = r.tokens;
        std::vector<Segment> current;
        std::vector<std::vector<int32_t>> currentTokens;
        auto addSegment = [&](int64_t startMs, int64_t endMs, std::vector<int32_t> toks) {
            Segment s;
            s.startMs = startMs;
            s.endMs = endMs;
            s.text = trim(decodeText(m_file.vocab(), m_sp, toks.data(), toks.size()));
            current.push_back(std::move(s));
            currentTokens.push_back(std::move(toks));
        };
        auto isTs = [&](size_t i) { return tok[i] >= tb; };
        const size_t nt = tok.size();
        const bool singleEnding = nt >= 2 && !isTs(nt - 2) && isTs(nt - 1);
        std::vector<size_t> slices;
        for (size_t i = 1; i < nt; ++i)
            if (isTs(i - 1) && isTs(i))
                slices.push_back(i);
        if (!slices.empty()) {
            if (singleEnding)
                slices.push_back(nt);
            size_t last = 0;
            for (size_t cur : slices) {
                std::vector<int32_t> part(tok.begin() + std::ptrdiff_t(last), tok.begin() + std::ptrdiff_t(cur));
                const int64_t s = part.front() >= tb ? part.front() - tb : 0;
                const int64_t e = part.back() >= tb ? part.back() - tb : s;
                addSegment(offsetMs + s * kMsPerTimestamp, offsetMs + e * kMsPerTimestamp, std::move(part));
                last = cur;
            }
            if (singleEnding) {
                seek += segmentSize;
            } else {
                const int64_t lastTs = tok[last - 1] - tb;
                seek += lastTs > 0 ? lastTs * kInputStride : segmentSize;
            }
        } else {
            int64_t dur = durationMs;
            int32_t lastTsTok = -1;
            for (int32_t t : tok)
                if (t >= tb)
                    lastTsTok = t;
            if (lastTsTok >= 0 && lastTsTok != tb)
                dur = int64_t(lastTsTok - tb) * kMsPerTimestamp;
            addSegment(offsetMs, offsetMs + dur, tok);
            seek += segmentSize;
        }

        for (size_t i = 0; i < current.size(); ++i) {
            if (current[i].startMs == current[i].endMs || current[i].text.empty())
                continue;
            allTokens.insert(allTokens.end(), currentTokens[i].begin(), currentTokens[i].end());
            out.push_back(std::move(current[i]));
        }
        if (r.temperature > 0.5f)
            promptResetSince = allTokens.size();
    }
    m_lastTokens = std::move(allTokens);
    return out;
}

std::vector<float> WhisperModel::encoderStates(const float *melWindow)
{
    encode(melWindow);
    return std::vector<float>(m_h, m_h + int64_t(m_hp.nAudioCtx) * m_hp.nAudioState);
}

std::vector<float> WhisperModel::decoderLogits(const std::vector<int32_t> &tokens)
{
    std::vector<float> logits;
    decodeStep(tokens.data(), int64_t(tokens.size()), 0, {int64_t(tokens.size()) - 1}, logits);
    return logits;
}

std::string languageOfLocale(const std::string &locale)
{
    std::string code;
    for (char c : locale) {
        if (c == '_' || c == '-' || c == '.' || c == '@')
            break;
        code += char(std::tolower(static_cast<unsigned char>(c)));
    }
    // The C locale's messages are English.
    if (code == "c" || code == "posix")
        return "en";
    // Locale codes that Whisper spells otherwise.
    if (code == "nb")
        code = "no";
    else if (code == "iw")
        code = "he";
    else if (code == "jv")
        code = "jw";
    return languageIndex(code) >= 0 ? code : std::string();
}

std::unique_ptr<Engine> Engine::load(const std::string &modelPath, const EngineOptions &options)
{
    return std::make_unique<WhisperModel>(modelPath, options);
}

} // namespace engine::whisper
