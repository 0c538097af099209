// AVX-512 form of attendHalf; this file alone is compiled for x86-64-v4 and is only entered
// after a run-time check of the processor. It gives the AVX2 form's bits: each score sums a
// key's eight lanes in the same order, each output column takes the rows in order.
#include "engine/whisper/Vector.h"

#include <immintrin.h>

// GCC 12's AVX-512 intrinsics pass undefined vectors as the unused sources of their masked
// forms, which -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace engine::whisper::vec {

namespace {

// Eight halves of key row a in the low 256 bits, eight of row b in the high, as floats.
inline __m512 twoRows(const uint16_t *a, const uint16_t *b)
{
    const __m128i lo = _mm_loadu_si128(reinterpret_cast<const __m128i *>(a));
    const __m128i hi = _mm_loadu_si128(reinterpret_cast<const __m128i *>(b));
    return _mm512_cvtph_ps(_mm256_inserti128_si256(_mm256_castsi128_si256(lo), hi, 1));
}

// The AVX2 form's fold of eight lanes: halves, then two horizontal adds.
inline float foldEight(__m256 acc)
{
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
    s4 = _mm_hadd_ps(s4, s4);
    s4 = _mm_hadd_ps(s4, s4);
    return _mm_cvtss_f32(s4);
}

// out[0, 16 Regs) = sum over rows r < m, in order, of p[r] * row r of v.
template <int Regs> void valueColumns(const float *p, const uint16_t *v, int64_t m, int64_t ld, float *out)
{
    __m512 acc[Regs];
    for (int i = 0; i < Regs; ++i)
        acc[i] = _mm512_setzero_ps();
    for (int64_t r = 0; r < m; ++r) {
        const __m512 pr = _mm512_set1_ps(p[r]);
        for (int i = 0; i < Regs; ++i)
            acc[i] = _mm512_fmadd_ps(
                pr, _mm512_cvtph_ps(_mm256_loadu_si256(reinterpret_cast<const __m256i *>(v + r * ld + 16 * i))), acc[i]);
    }
    for (int i = 0; i < Regs; ++i)
        _mm512_storeu_ps(out + 16 * i, acc[i]);
}

} // namespace

void attendHalfAvx512(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh,
                      float scale, float *scores, float *out)
{
    // Scores, four keys at a time (two per register: independent sums in flight).
    int64_t j = 0;
    for (; j + 4 <= m; j += 4) {
        const uint16_t *k0 = k + j * ld;
        __m512 a01 = _mm512_setzero_ps(), a23 = _mm512_setzero_ps();
        for (int64_t c = 0; c < dh; c += 8) {
            const __m512 qq = _mm512_broadcast_f32x8(_mm256_loadu_ps(q + c));
            a01 = _mm512_fmadd_ps(qq, twoRows(k0 + c, k0 + ld + c), a01);
            a23 = _mm512_fmadd_ps(qq, twoRows(k0 + 2 * ld + c, k0 + 3 * ld + c), a23);
        }
        scores[j] = foldEight(_mm512_castps512_ps256(a01)) * scale;
        scores[j + 1] = foldEight(_mm512_extractf32x8_ps(a01, 1)) * scale;
        scores[j + 2] = foldEight(_mm512_castps512_ps256(a23)) * scale;
        scores[j + 3] = foldEight(_mm512_extractf32x8_ps(a23, 1)) * scale;
    }
    for (; j < m; ++j) {
        const uint16_t *kr = k + j * ld;
        __m256 acc = _mm256_setzero_ps();
        for (int64_t c = 0; c < dh; c += 8)
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c),
                                  _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kr + c))), acc);
        scores[j] = foldEight(acc) * scale;
    }
    softmaxRow(scores, m);
    // Values: up to 64 columns per pass over the rows, one register of 16 per chain.
    for (int64_t c0 = 0; c0 < dh; c0 += 64) {
        switch (dh - c0 >= 64 ? 4 : (dh - c0) / 16) {
        case 4: valueColumns<4>(scores, v + c0, m, ld, out + c0); break;
        case 3: valueColumns<3>(scores, v + c0, m, ld, out + c0); break;
        case 2: valueColumns<2>(scores, v + c0, m, ld, out + c0); break;
        default: valueColumns<1>(scores, v + c0, m, ld, out + c0); break;
        }
    }
}

} // namespace engine::whisper::vec
