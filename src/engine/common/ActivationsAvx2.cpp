// AVX2/FMA/F16C quantisers of the activation rows, giving the portable quantisers' bytes.
// Compiled for x86-64-v3, as every *Avx2.cpp file; entered only after a run-time check.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

namespace engine::kernels {

namespace {

inline float hmax(__m256 v)
{
    return fold(v, [](__m128 a, __m128 b) { return _mm_max_ps(a, b); });
}

inline int hsumI32(__m256i v)
{
    __m128i s = _mm_add_epi32(_mm256_castsi256_si128(v), _mm256_extracti128_si256(v, 1));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0x4E));
    s = _mm_add_epi32(s, _mm_shuffle_epi32(s, 0xB1));
    return _mm_cvtsi128_si32(s);
}

// Scale of a block from its largest magnitude over `count` registers of x, as the portable
// quantisers compute it: NaN when any value is not finite.
inline float blockScale(const __m256 *v, int count)
{
    const __m256 sign = _mm256_set1_ps(-0.0f);
    const __m256i exponent = _mm256_set1_epi32(0x7f800000);
    __m256 amax = _mm256_setzero_ps();
    __m256i bad = _mm256_setzero_si256();
    for (int i = 0; i < count; ++i) {
        amax = _mm256_max_ps(amax, _mm256_andnot_ps(sign, v[i]));
        const __m256i e = _mm256_and_si256(_mm256_castps_si256(v[i]), exponent);
        bad = _mm256_or_si256(bad, _mm256_cmpeq_epi32(e, exponent));
    }
    if (!_mm256_testz_si256(bad, bad))
        return __builtin_nanf("");
    return hmax(amax) / 127;
}

// Four registers of rounded values (nearest, ties to even, as lrintf) to 32 bytes in order.
inline __m256i packBytes(__m256i q0, __m256i q1, __m256i q2, __m256i q3)
{
    const __m256i b = _mm256_packs_epi16(_mm256_packs_epi32(q0, q1), _mm256_packs_epi32(q2, q3));
    return _mm256_permutevar8x32_epi32(b, _mm256_setr_epi32(0, 4, 1, 5, 2, 6, 3, 7));
}

// Count registers of x loaded into v; returns the block's scale, its inverse in id.
template <int Count> float loadBlock(const float *x, __m256 *v, __m256 &id)
{
    for (int i = 0; i < Count; ++i)
        v[i] = _mm256_loadu_ps(x + 8 * i);
    const float d = blockScale(v, Count);
    id = _mm256_set1_ps(d > 0 ? 1.0f / d : 0.0f);
    return d;
}

// A run of 32 values rounded at scale 1 / id: the bytes stored at out, the values in q.
inline void roundRun(const __m256 *v, __m256 id, int8_t *out, __m256i q[4])
{
    for (int i = 0; i < 4; ++i)
        q[i] = _mm256_cvtps_epi32(_mm256_mul_ps(v[i], id));
    _mm256_storeu_si256(reinterpret_cast<__m256i *>(out), packBytes(q[0], q[1], q[2], q[3]));
}

} // namespace

void avx2QuantizeActQ8(const float *x, ActQ8 *dst, int64_t n)
{
    for (int64_t b = 0; b < n / QK; ++b, x += QK) {
        __m256 v[4], id;
        __m256i q[4];
        const float d = loadBlock<4>(x, v, id);
        roundRun(v, id, dst[b].qs, q);
        dst[b].d = d;
        dst[b].s = d * float(hsumI32(_mm256_add_epi32(_mm256_add_epi32(q[0], q[1]), _mm256_add_epi32(q[2], q[3]))));
    }
}

void avx2QuantizeActQ8K(const float *x, ActQ8K *dst, int64_t n)
{
    for (int64_t b = 0; b < n / QKK; ++b, x += QKK) {
        __m256 v[32], id;
        dst[b].d = loadBlock<32>(x, v, id);
        for (int c = 0; c < 8; ++c) {
            __m256i q[4];
            roundRun(v + 4 * c, id, dst[b].qs + 32 * c, q);
            dst[b].bsums[2 * c] = int16_t(hsumI32(_mm256_add_epi32(q[0], q[1])));
            dst[b].bsums[2 * c + 1] = int16_t(hsumI32(_mm256_add_epi32(q[2], q[3])));
        }
    }
}

} // namespace engine::kernels
