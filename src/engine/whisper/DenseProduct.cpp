/*
 * Multiplies n activation rows by a dense F32 or F16 weight matrix, giving n rows of outputs. On
 * x86 with AVX2 and F16C, half-precision weights stay halves: they are packed into panels, ahead
 * of time or into the scratch on each call, and worked through in tiles. Otherwise halves are
 * widened to floats and the product is split into blocks for sgemm. Both ways can call a finish
 * function on each block as soon as it is written, on the thread that wrote it.
 */
#include "engine/whisper/DenseProduct.h"

#include <algorithm>
#include <cstring>
#include <cblas.h>

#include "engine/common/Kernels.h"
#include "engine/common/ThreadPool.h"
#include "engine/whisper/DenseProductKernel.h"

#if defined(__x86_64__)
#include <immintrin.h>
#endif

namespace engine::whisper {

namespace {

// Weight rows of the file need not be 2-byte aligned.
inline uint16_t halfAt(const uint16_t *p)
{
    uint16_t h;
    std::memcpy(&h, p, sizeof h);
    return h;
}

#if defined(__x86_64__)
// The target attribute allows these instructions in this function alone, so it may run only after
// haveF16C has said yes. Eight values go at a time, and the last n % 8 one by one.
__attribute__((target("avx2,f16c"))) void widenF16C(const uint16_t *src, float *dst, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(dst + i, _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(src + i))));
    for (; i < n; ++i)
        dst[i] = halfToFloat(halfAt(src + i));
}

bool haveF16C()
{
    // AVX2, FMA and F16C, asked through cpuid (older compilers' builtins lack F16C).
    static const bool ok = kernels::cpuHasAvx2();
    return ok;
}
#endif

void widen(const uint16_t *src, float *dst, int64_t n)
{
#if defined(__x86_64__)
    if (haveF16C())
        return widenF16C(src, dst, n);
#endif
    for (int64_t i = 0; i < n; ++i)
        dst[i] = halfToFloat(halfAt(src + i));
}

// Division rounded up: 50 rows in panels of 16 make 4 panels, the last holding 2 rows.
int64_t panels(int64_t count, int64_t per)
{
    return (count + per - 1) / per;
}

// Weights: panel p holds rows [16p, 16p + 16), column after column; missing rows are zeros.
void packHalfPanels(const uint16_t *W, int64_t rows, int64_t cols, uint16_t *pw, ThreadPool &pool, int threads)
{
    using namespace dense;
    pool.parallelFor(panels(rows, kWeightPanel), [&](int64_t b, int64_t e) {
        for (int64_t p = b; p < e; ++p) {
            uint16_t *dst = pw + p * kWeightPanel * cols;
            for (int64_t j = 0; j < kWeightPanel; ++j) {
                const int64_t r = p * kWeightPanel + j;
                if (r >= rows) {
                    // The zeros are written out because a reused scratch buffer may still hold
                    // another matrix's weights here.
                    for (int64_t c = 0; c < cols; ++c)
                        dst[c * kWeightPanel + j] = 0;
                    continue;
                }
                const uint16_t *src = W + r * cols;
                for (int64_t c = 0; c < cols; ++c)
                    dst[c * kWeightPanel + j] = halfAt(src + c);
            }
        }
    }, threads);
}

// Tiles of at most 32 activation panels (their rows stay in L2 while the weight panels pass
// through L1) by 8 weight panels; fewer activation panels a tile while there would be too few
// tiles to keep every thread busy to the end.
struct TilePlan {
    // The order of these members matters: they are initialised in this order, and wTiles is
    // computed from wPanels and wPer.
    int64_t wPanels, xPanels, xPer, wPer, wTiles, tiles;

    TilePlan(int64_t rows, int64_t n, int threads)
        : wPanels(panels(rows, dense::kWeightPanel)), xPanels(panels(n, dense::kRowPanel)), xPer(32), wPer(8),
          wTiles(panels(wPanels, wPer))
    {
        // Aims for three tiles per thread. With 64 activation panels, 80 weight panels and 8
        // threads, 32 a tile gives 2 * 10 = 20 tiles, under 24, so xPer drops to 16 and makes 40.
        // It goes no lower than 8.
        while (xPer > 8 && panels(xPanels, xPer) * wTiles < 3 * threads)
            xPer /= 2;
        tiles = panels(xPanels, xPer) * wTiles;
    }
};

// The products of targets whose weights are all packed, their tiles in one job.
void packedHalfProducts(const DenseTarget *targets, int count, int64_t cols, const float *X, int64_t n,
                        ThreadPool &pool, int threads)
{
    using namespace dense;
    std::vector<TilePlan> plans;
    int64_t total = 0;
    for (int j = 0; j < count; ++j) {
        plans.emplace_back(targets[j].rows, n, threads);
        total += plans.back().tiles;
    }
    pool.parallelFor(total, [&](int64_t b, int64_t e) {
        for (int64_t t = b; t < e; ++t) {
            int j = 0;
            int64_t local = t;
            // Tiles are numbered through all targets in turn. With 20 tiles in the first and 12 in
            // the second, tile 25 is tile 5 of the second.
            while (local >= plans[size_t(j)].tiles)
                local -= plans[size_t(j++)].tiles;
            const DenseTarget &d = targets[j];
            const TilePlan &p = plans[size_t(j)];
            // Within a target, tiles go through the weight panels first, so consecutive tiles
            // share the same activation panels.
            const int64_t xt = local / p.wTiles, wt = local % p.wTiles;
            const Tile tile{X, d.packed, d.Y, n, d.rows, cols, xt * p.xPer, std::min(p.xPanels, (xt + 1) * p.xPer),
                            wt * p.wPer, std::min(p.wPanels, (wt + 1) * p.wPer)};
            tileAvx2(tile);
            if (d.finish)
                (*d.finish)(tile.rowPanelBegin * kRowPanel, std::min(n, tile.rowPanelEnd * kRowPanel),
                            tile.weightPanelBegin * kWeightPanel,
                            std::min(d.rows, tile.weightPanelEnd * kWeightPanel));
        }
    }, threads);
}

} // namespace

// Grows the one buffer the CPU's path will need and never shrinks it. Packed weights round the
// rows up to whole panels, while widened ones need exactly rows * cols floats.
void DenseScratch::fit(int64_t rows, int64_t cols, int64_t n)
{
    (void)n;
#if defined(__x86_64__)
    if (haveF16C()) {
        const size_t w = size_t(panels(rows, dense::kWeightPanel) * dense::kWeightPanel * cols);
        if (weights.size() < w)
            weights.resize(w);
        return;
    }
#endif
    if (floats.size() < size_t(rows * cols))
        floats.resize(size_t(rows * cols));
}

// A type must pass this check before it reaches denseProduct, which reads anything but F16 as
// plain floats.
bool denseProductTakes(TensorType type)
{
    return type == TensorType::F32 || type == TensorType::F16;
}

// The result is empty for F32 weights or a CPU without the needed instructions, where the product
// has no use for panels.
std::vector<uint16_t> packDenseWeights(TensorType type, const void *W, int64_t rows, int64_t cols, ThreadPool &pool)
{
    std::vector<uint16_t> packed;
#if defined(__x86_64__)
    if (type == TensorType::F16 && haveF16C()) {
        packed.resize(size_t(panels(rows, dense::kWeightPanel) * dense::kWeightPanel * cols));
        packHalfPanels(static_cast<const uint16_t *>(W), rows, cols, packed.data(), pool, pool.size());
    }
#else
    (void)type, (void)W, (void)rows, (void)cols, (void)pool;
#endif
    return packed;
}

void denseProduct(TensorType type, const void *W, int64_t rows, int64_t cols, const float *X, int64_t n, float *Y,
                  DenseScratch &scratch, ThreadPool &pool, int maxThreads, const uint16_t *packed,
                  const DenseFinish *finish)
{
    // A maxThreads of zero or less means the whole pool.
    const int threads = std::max(1, maxThreads > 0 ? std::min(maxThreads, pool.size()) : pool.size());
    scratch.fit(rows, cols, n);
    const float *w = static_cast<const float *>(W);
#if defined(__x86_64__)
    if (type == TensorType::F16 && haveF16C()) {
        // Packing here repeats on every call and fills the shared scratch, so two calls at once
        // must not use the same one.
        if (!packed) {
            packHalfPanels(static_cast<const uint16_t *>(W), rows, cols, scratch.weights.data(), pool, threads);
            packed = scratch.weights.data();
        }
        const DenseTarget target{type, W, rows, packed, Y, finish};
        return packedHalfProducts(&target, 1, cols, X, n, pool, threads);
    }
#endif
    // Reached only without F16C, which is when fit has sized the floats. A matrix of 1280 by 1280
    // is widened in 100 chunks of 16384 values.
    if (type == TensorType::F16) {
        float *wide = scratch.floats.data();
        constexpr int64_t kChunk = 1 << 14;
        const int64_t total = rows * cols;
        pool.parallelFor((total + kChunk - 1) / kChunk, [&](int64_t b, int64_t e) {
            const int64_t i0 = b * kChunk, i1 = std::min(total, e * kChunk);
            widen(static_cast<const uint16_t *>(W) + i0, wide + i0, i1 - i0);
        }, threads);
        w = wide;
    }
    // Split both ways into about four blocks per thread, as square as the shape allows: each
    // sgemm packs its block of X and of W once, so fat blocks waste the least on packing, and
    // threads that finish early take the blocks of one that was held up by other work.
    const int parts = threads > 1 ? 4 * threads : 1;
    int rowParts = 1, nParts = 1;
    double best = 1e300;
    for (int rp = 1; rp <= parts && (rp == 1 || rows / rp >= 16); rp *= 2) {
        const int np = int(std::clamp<int64_t>(parts / rp, 1, std::max<int64_t>(1, n / 16)));
        // The sum of a block's two sides, smallest when it is square. With 4 threads and 512 by
        // 512, parts is 16: 1 by 16 gives 544, 2 by 8 gives 320 and 4 by 4 wins with 256.
        const double edge = double(n) / np + double(rows) / rp;
        if (edge < best) {
            best = edge;
            rowParts = rp;
            nParts = np;
        }
    }
    const int64_t rb = (rows + rowParts - 1) / rowParts, nb = (n + nParts - 1) / nParts;
    pool.parallelFor(int64_t(rowParts) * nParts, [&](int64_t tb, int64_t te) {
        for (int64_t t = tb; t < te; ++t) {
            const int64_t r0 = (t / nParts) * rb, r1 = std::min(rows, r0 + rb);
            const int64_t i0 = (t % nParts) * nb, i1 = std::min(n, i0 + nb);
            // Rounding up can leave the last blocks empty: 513 rows in 32 parts make blocks of 17,
            // and the last would start at 527. Such a block must reach neither sgemm nor finish.
            if (r1 > r0 && i1 > i0)
                cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(i1 - i0), int(r1 - r0), int(cols), 1.0f,
                            X + i0 * cols, int(cols), w + r0 * cols, int(cols), 0.0f, Y + i0 * rows + r0, int(rows));
            if (finish && r1 > r0 && i1 > i0)
                (*finish)(i0, i1, r0, r1);
        }
    }, threads);
}

void denseProducts(const DenseTarget *targets, int count, int64_t cols, const float *X, int64_t n,
                   DenseScratch &scratch, ThreadPool &pool, int maxThreads)
{
#if defined(__x86_64__)
    bool packed = haveF16C();
    // One target without packed half weights sends them all down the one-by-one path, where each
    // product ends before the next reuses the scratch.
    for (int j = 0; j < count; ++j)
        packed = packed && targets[j].type == TensorType::F16 && targets[j].packed;
    if (packed) {
        const int threads = std::max(1, maxThreads > 0 ? std::min(maxThreads, pool.size()) : pool.size());
        return packedHalfProducts(targets, count, cols, X, n, pool, threads);
    }
#endif
    for (int j = 0; j < count; ++j) {
        const DenseTarget &t = targets[j];
        denseProduct(t.type, t.W, t.rows, cols, X, n, t.Y, scratch, pool, maxThreads, t.packed, t.finish);
    }
}

} // namespace engine::whisper
