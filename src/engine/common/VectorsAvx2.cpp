// AVX2/FMA/F16C float and half-precision vector kernels: attention, a * x + y, conversions.
// Compiled for x86-64-v3, as every *Avx2.cpp file; entered only after a run-time check.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

#include <type_traits>

namespace engine::kernels {

float avx2DotF32(const float *a, const float *b, int64_t n)
{
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
        a1 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i + 8), _mm256_loadu_ps(b + i + 8), a1);
    }
    for (; i + 8 <= n; i += 8)
        a0 = _mm256_fmadd_ps(_mm256_loadu_ps(a + i), _mm256_loadu_ps(b + i), a0);
    float s = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; ++i)
        s += a[i] * b[i];
    return s;
}

void avx2AxpyF32(float a, const float *x, float *y, int64_t n)
{
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, _mm256_loadu_ps(x + i), _mm256_loadu_ps(y + i)));
    for (; i < n; ++i)
        y[i] += a * x[i];
}

void avx2AxpyF16(float a, const uint16_t *x, float *y, int64_t n)
{
    const __m256 va = _mm256_set1_ps(a);
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i)));
        _mm256_storeu_ps(y + i, _mm256_fmadd_ps(va, xv, _mm256_loadu_ps(y + i)));
    }
    for (; i < n; ++i)
        y[i] += a * h2f(x[i]);
}

namespace {

// One half-precision row against count float rows, in dotF16Row's order for each of them, so
// one row gives the same bits either way. Count is an int or, for one row (a generated
// token's heads), a constant, so that the sums stay in registers.
template <class Count>
inline void dotsHalf(const uint16_t *x, const float *const *q, Count count, int64_t n, float *out, float scale,
                     int64_t ldo)
{
    __m256 a0[kMaxHeads], a1[kMaxHeads];
    for (int c = 0; c < count; ++c)
        a0[c] = a1[c] = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 x0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i)));
        const __m256 x1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(x + i + 8)));
        for (int c = 0; c < count; ++c) {
            a0[c] = _mm256_fmadd_ps(x0, _mm256_loadu_ps(q[c] + i), a0[c]);
            a1[c] = _mm256_fmadd_ps(x1, _mm256_loadu_ps(q[c] + i + 8), a1[c]);
        }
    }
    for (int c = 0; c < count; ++c) {
        float s = hsum(_mm256_add_ps(a0[c], a1[c]));
        for (int64_t k = i; k < n; ++k)
            s += h2f(loadU16(x, k)) * q[c][k];
        out[c * ldo] = s * scale;
    }
}

using One = std::integral_constant<int, 1>;

// Columns [i, i + 8 * Groups) of y[c] += w[c] . rows, Groups runs of eight columns side by
// side so that their sums do not wait on one another; each element takes the rows in order.
template <int Groups, class Count>
inline void sumsHalf(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, Count count,
                     float *const *y, int64_t i)
{
    __m256 acc[Groups][kMaxHeads];
    for (int g = 0; g < Groups; ++g)
        for (int c = 0; c < count; ++c)
            acc[g][c] = _mm256_loadu_ps(y[c] + i + 8 * g);
    for (int64_t j = 0; j < len; ++j)
        for (int g = 0; g < Groups; ++g) {
            const __m256 xv =
                _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + j * stride + i + 8 * g)));
            for (int c = 0; c < count; ++c)
                acc[g][c] = _mm256_fmadd_ps(_mm256_set1_ps(w[c * ldw + j]), xv, acc[g][c]);
        }
    for (int g = 0; g < Groups; ++g)
        for (int c = 0; c < count; ++c)
            _mm256_storeu_ps(y[c] + i + 8 * g, acc[g][c]);
}

} // namespace

void avx2RowDotsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *const *q, int count, int64_t n,
                    float scale, float *out, int64_t ldo)
{
    if (count == 1) {
        for (int64_t j = 0; j < len; ++j)
            dotsHalf(rows + j * stride, q, One{}, n, out + j, scale, ldo);
        return;
    }
    for (int64_t j = 0; j < len; ++j)
        dotsHalf(rows + j * stride, q, count, n, out + j, scale, ldo);
}

void avx2RowSumsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, int count,
                    float *const *y, int64_t n)
{
    // Eight columns at a time stay in registers over all rows; each element still takes the
    // rows in order, one fused multiply-add each, as axpyF16 row by row would.
    int64_t i = 0;
    if (count == 1)
        for (; i + 32 <= n; i += 32)
            sumsHalf<4>(rows, stride, len, w, ldw, One{}, y, i);
    for (; i + 8 <= n; i += 8)
        sumsHalf<1>(rows, stride, len, w, ldw, count, y, i);
    for (; i < n; ++i)
        for (int c = 0; c < count; ++c)
            for (int64_t j = 0; j < len; ++j)
                y[c][i] += w[c * ldw + j] * h2f(rows[j * stride + i]);
}

void avx2FloatsToHalves(const float *x, uint16_t *y, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(y + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(x + i), _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC));
    for (; i < n; ++i)
        y[i] = _cvtss_sh(x[i], _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
}

} // namespace engine::kernels
