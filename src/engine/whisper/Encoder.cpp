#include <algorithm>
#include <cblas.h>
#include <cmath>
#include <memory>

#include "engine/common/ThreadPool.h"
#include "engine/common/TensorType.h"
#include "engine/whisper/DenseProduct.h"
#include "engine/whisper/EngineConstants.h"
#include "engine/whisper/Vector.h"
#include "engine/whisper/Transcriber.h"

namespace engine::whisper {

using vec::softmaxRow;

bool Transcriber::valuePanels(int64_t dh)
{
    return vec::attendRowsTakes(dh);
}

int Transcriber::threadsFor(int64_t work) const
{
    // Below this many multiply-adds, waking the pool costs more than it saves.
    constexpr int64_t kSerialWork = 1 << 17;
    return work < kSerialWork ? 1 : m_threads;
}

void Transcriber::apply(const Linear &l, const float *x, int64_t n, float *y, Epilogue ep, float *tmp, uint16_t *half)
{
    applyAll({Product{&l, y, ep, tmp, half}}, x, n);
}

void Transcriber::applyAll(std::initializer_list<Product> products, const float *x, int64_t n)
{
    std::vector<DenseFinish> finishes;
    std::vector<DenseTarget> targets;
    finishes.reserve(products.size());
    int64_t cols = 0;
    for (const Product &p : products) {
        const Linear &l = *p.l;
        const int64_t rows = l.w->ne[1];
        cols = l.w->ne[0];
        const Epilogue ep = p.ep;
        float *y = p.y;
        float *dst = ep == Epilogue::None || ep == Epilogue::Gelu ? y : p.tmp;
        uint16_t *half = p.half;
        const float *bias = l.b.empty() ? nullptr : l.b.data();
        // Bias and epilogue over one block of rows i0..i1, columns r0..r1 of the product.
        finishes.push_back([=](int64_t i0, int64_t i1, int64_t r0, int64_t r1) {
            for (int64_t i = i0; i < i1; ++i) {
                float *d = dst + i * rows;
                if (bias)
                    for (int64_t r = r0; r < r1; ++r)
                        d[r] += bias[r];
                if (ep == Epilogue::Gelu)
                    vec::geluRow(d + r0, r1 - r0);
                else if (ep == Epilogue::Add) {
                    float *out = y + i * rows; // y is null for the half-precision products
                    for (int64_t r = r0; r < r1; ++r)
                        out[r] += d[r];
                } else if (ep == Epilogue::Panels) {
                    for (int64_t r = r0; r < r1; ++r)
                        y[(r / 16 * n + i) * 16 + r % 16] = d[r];
                } else if (ep == Epilogue::Half) {
                    vec::toHalf(d + r0, half + i * rows + r0, r1 - r0);
                }
            }
        });
        const DenseFinish *finish = bias || ep != Epilogue::None ? &finishes.back() : nullptr;
        if (n >= kDenseRows && denseProductTakes(l.w->type)) {
            targets.push_back({l.w->type, l.w->data, rows, l.panels.empty() ? nullptr : l.panels.data(), dst, finish});
            continue;
        }
        matmul(l.w->type, l.w->data, rows, cols, x, n, dst, m_pool, threadsFor(rows * cols * n));
        if (finish)
            m_pool.parallelFor(n, [&](int64_t b, int64_t e) { (*finish)(b, e, 0, rows); }, threadsFor(n * rows * 16));
    }
    if (!targets.empty())
        denseProducts(targets.data(), int(targets.size()), cols, x, n, m_dense, m_pool, m_threads);
}

void Transcriber::attention(const float *q, int64_t n, const float *k, const float *v, int64_t m, int heads,
                             int64_t d, int64_t causalBase, float *out)
{
    const int64_t dh = d / heads;
    const float scale = 1.0f / std::sqrt(float(dh));
    if (valuePanels(dh)) {
        // Blocks of queries of one head, their scores in cache.
        const int64_t panels = dh / 16;
        const int64_t blocks = (n + vec::kAttendRows - 1) / vec::kAttendRows;
        m_pool.parallelFor(int64_t(heads) * blocks, [&](int64_t tb, int64_t te) {
            // Each thread's own scratch, kept from window to window.
            thread_local std::vector<float> scratch;
            scratch.resize(std::max(scratch.size(), size_t(vec::attendRowsScratch(m, dh))));
            for (int64_t t = tb; t < te; ++t) {
                const int64_t h = t / blocks, i0 = (t % blocks) * vec::kAttendRows;
                vec::attendRows(q + i0 * d + h * dh, std::min(vec::kAttendRows, n - i0), k + h * dh,
                                v + h * panels * m * 16, m, d, dh, scale, scratch.data(), out + i0 * d + h * dh);
            }
        }, m_threads);
        return;
    }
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

void Transcriber::encode(const float *mel)
{
    const int64_t nm = m_hp.nMels, da = m_hp.nAudioState, ctx = m_hp.nAudioCtx, frames = kWindowFrames;
    const int64_t k1 = nm * 3;

    // Both convolutions, one block of conv2 output rows at a time: conv1 (kernel 3,
    // padding 1) as im2col and one product for the input rows the block needs, then conv2
    // (kernel 3, stride 2, padding 1), where output t takes conv1 rows 2t-1, 2t and 2t+1:
    // tap j is one product over every other row (row stride 2 * da). GELU after each; the
    // positions added to the block's rows.
    constexpr int64_t kRows = 64;
    const float *w2 = m_w.conv2W.data();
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
                        int(k1), m_w.conv1W.data(), int(k1), 0.0f, h1.data(), int(da));
            for (int64_t i = 0; i < nh; ++i) {
                float *row = h1.data() + i * da;
                for (int64_t c = 0; c < da; ++c)
                    row[c] += m_w.conv1B[size_t(c)];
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
                const float *pos = m_w.encPos + i * da;
                for (int64_t c = 0; c < da; ++c)
                    row[c] += m_w.conv2B[size_t(c)];
                vec::geluRow(row, da);
                for (int64_t c = 0; c < da; ++c)
                    row[c] += pos[c];
            }
        }
    }, m_threads);

    float *x = m_x, *h = m_h;
    for (const EncoderLayer &l : m_w.enc) {
        // Self-attention over every position: x += o(attention(q, k, v of norm(x))).
        m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, l.attnLn, h + b * da); },
                           m_threads);
        float *v = m_kv + ctx * da;
        if (valuePanels(da / m_hp.nAudioHead)) {
            applyAll({{&l.q, m_q, Epilogue::None}, {&l.k, m_kv, Epilogue::None},
                      {&l.v, m_valuePanels.data(), Epilogue::Panels, v}}, h, ctx);
            v = m_valuePanels.data();
        } else {
            applyAll({{&l.q, m_q, Epilogue::None}, {&l.k, m_kv, Epilogue::None}, {&l.v, v, Epilogue::None}}, h, ctx);
        }
        attention(m_q, ctx, m_kv, v, ctx, m_hp.nAudioHead, da, -1, h);
        apply(l.o, h, ctx, x, Epilogue::Add, m_q); // q is free again
        // The MLP, a block of rows at a time: x += fc2(gelu(fc1(norm(x)))).
        m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, l.mlpLn, h + b * da); },
                           m_threads);
        for (int64_t r0 = 0; r0 < ctx; r0 += kMlpRows) {
            const int64_t nr = std::min(kMlpRows, ctx - r0);
            apply(l.fc1, h + r0 * da, nr, m_kv, Epilogue::Gelu, nullptr);
            apply(l.fc2, m_kv, nr, x + r0 * da, Epilogue::Add, m_q);
        }
    }
    // The encoder's output: the last norm, into h.
    m_pool.parallelFor(ctx, [&](int64_t b, int64_t e) { layerNorm(x + b * da, e - b, da, m_w.lnPost, h + b * da); },
                       m_threads);

    // Cross-attention keys and values, once per window.
    for (size_t i = 0; i < m_w.dec.size(); ++i) {
        applyAll({{&m_w.dec[i].ck, nullptr, Epilogue::Half, m_q, m_crossK[i].data()},
                  {&m_w.dec[i].cv, nullptr, Epilogue::Half, m_kv, m_crossV[i].data()}}, h, ctx);
    }
}

std::vector<float> Transcriber::encoderStates(const float *melWindow)
{
    encode(melWindow);
    return std::vector<float>(m_h, m_h + int64_t(m_hp.nAudioCtx) * m_hp.nAudioState);
}

} // namespace engine::whisper
