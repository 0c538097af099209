// The half-precision product's inner kernel with AVX2, FMA and F16C; this file alone is
// compiled for x86-64-v3 and is only entered after a run-time check of the processor. It uses
// nothing but intrinsics, so no inline function of a shared header is built for AVX2 here.
#include "engine/whisper/DenseProductKernel.h"

#include <immintrin.h>

namespace engine::whisper::dense {

namespace {

// acc[i][0..16) += sum over k of a_i[k] * w[k][0..16), i < 6.
inline void block6x16(const float *a0, const float *a1, const float *a2, const float *a3, const float *a4,
                      const float *a5, const uint16_t *w, int64_t kLen, __m256 acc[12])
{
    for (int64_t k = 0; k < kLen; ++k) {
        const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w)));
        const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + 8)));
        __m256 x = _mm256_broadcast_ss(a0 + k);
        acc[0] = _mm256_fmadd_ps(x, w0, acc[0]);
        acc[1] = _mm256_fmadd_ps(x, w1, acc[1]);
        x = _mm256_broadcast_ss(a1 + k);
        acc[2] = _mm256_fmadd_ps(x, w0, acc[2]);
        acc[3] = _mm256_fmadd_ps(x, w1, acc[3]);
        x = _mm256_broadcast_ss(a2 + k);
        acc[4] = _mm256_fmadd_ps(x, w0, acc[4]);
        acc[5] = _mm256_fmadd_ps(x, w1, acc[5]);
        x = _mm256_broadcast_ss(a3 + k);
        acc[6] = _mm256_fmadd_ps(x, w0, acc[6]);
        acc[7] = _mm256_fmadd_ps(x, w1, acc[7]);
        x = _mm256_broadcast_ss(a4 + k);
        acc[8] = _mm256_fmadd_ps(x, w0, acc[8]);
        acc[9] = _mm256_fmadd_ps(x, w1, acc[9]);
        x = _mm256_broadcast_ss(a5 + k);
        acc[10] = _mm256_fmadd_ps(x, w0, acc[10]);
        acc[11] = _mm256_fmadd_ps(x, w1, acc[11]);
        w += kWeightPanel;
    }
}

} // namespace

void tileAvx2(const Tile &t)
{
    alignas(32) float edge[kRowPanel * kWeightPanel];
    for (int64_t k0 = 0; k0 < t.cols; k0 += kDepth) {
        const int64_t kLen = t.cols - k0 < kDepth ? t.cols - k0 : kDepth;
        const bool first = k0 == 0;
        for (int64_t wp = t.weightPanelBegin; wp < t.weightPanelEnd; ++wp) {
            const uint16_t *w = t.packedW + wp * kWeightPanel * t.cols + k0 * kWeightPanel;
            const int64_t r0 = wp * kWeightPanel;
            const int64_t nr = t.rows - r0 < kWeightPanel ? t.rows - r0 : kWeightPanel;
            for (int64_t xp = t.rowPanelBegin; xp < t.rowPanelEnd; ++xp) {
                const int64_t i0 = xp * kRowPanel;
                const int64_t ni = t.n - i0 < kRowPanel ? t.n - i0 : kRowPanel;
                // Rows past the end repeat the last one; their sums are not stored.
                const float *a[kRowPanel];
                for (int64_t i = 0; i < kRowPanel; ++i)
                    a[i] = t.X + (i0 + (i < ni ? i : ni - 1)) * t.cols + k0;
                const bool whole = nr == kWeightPanel && ni == kRowPanel;
                float *y = t.Y + i0 * t.rows + r0;
                __m256 acc[12];
                for (int i = 0; i < kRowPanel; ++i) {
                    if (first || !whole) {
                        acc[2 * i] = _mm256_setzero_ps();
                        acc[2 * i + 1] = _mm256_setzero_ps();
                    } else {
                        acc[2 * i] = _mm256_loadu_ps(y + i * t.rows);
                        acc[2 * i + 1] = _mm256_loadu_ps(y + i * t.rows + 8);
                    }
                }
                block6x16(a[0], a[1], a[2], a[3], a[4], a[5], w, kLen, acc);
                if (whole) {
                    for (int i = 0; i < kRowPanel; ++i) {
                        _mm256_storeu_ps(y + i * t.rows, acc[2 * i]);
                        _mm256_storeu_ps(y + i * t.rows + 8, acc[2 * i + 1]);
                    }
                    continue;
                }
                // A panel at the edge: only the rows and columns that exist.
                for (int i = 0; i < kRowPanel; ++i) {
                    _mm256_store_ps(edge + i * kWeightPanel, acc[2 * i]);
                    _mm256_store_ps(edge + i * kWeightPanel + 8, acc[2 * i + 1]);
                }
                for (int64_t i = 0; i < ni; ++i)
                    for (int64_t r = 0; r < nr; ++r)
                        y[i * t.rows + r] = first ? edge[i * kWeightPanel + r] : y[i * t.rows + r] + edge[i * kWeightPanel + r];
            }
        }
    }
}

} // namespace engine::whisper::dense
