// AVX2/FMA/F16C dot products of stored rows with activation rows, one row (or two) at a time.
// Compiled for x86-64-v3, as every *Avx2.cpp file; entered only after a run-time check.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

#include <cstring>
#include <type_traits>

namespace engine::kernels {

namespace {

// 16 bytes of nibbles to 32 bytes: low nibbles in the low lane, high nibbles in the high lane.
inline __m256i nibbles(const uint8_t *p)
{
    const __m128i t = _mm_loadu_si128(reinterpret_cast<const __m128i *>(p));
    const __m256i b = _mm256_set_m128i(_mm_srli_epi16(t, 4), t);
    return _mm256_and_si256(b, _mm256_set1_epi8(0x0F));
}

// 32 bits to 32 bytes: 0xFF where the bit is set.
inline __m256i bitsToBytes(const uint8_t *p)
{
    uint32_t x;
    std::memcpy(&x, p, 4);
    const __m256i shuf = _mm256_set_epi64x(0x0303030303030303, 0x0202020202020202, 0x0101010101010101, 0);
    __m256i b = _mm256_shuffle_epi8(_mm256_set1_epi32(int(x)), shuf);
    b = _mm256_or_si256(b, _mm256_set1_epi64x(0x7fbfdfeff7fbfdfe));
    return _mm256_cmpeq_epi8(b, _mm256_set1_epi64x(-1));
}

// Sum of products of unsigned bytes a and signed bytes b, as 8 floats.
inline __m256 mulSumU8(__m256i a, __m256i b)
{
    const __m256i p16 = _mm256_maddubs_epi16(a, b);
    return _mm256_cvtepi32_ps(_mm256_madd_epi16(p16, _mm256_set1_epi16(1)));
}

// The same for signed bytes on both sides.
inline __m256 mulSumI8(__m256i a, __m256i b)
{
    return mulSumU8(_mm256_sign_epi8(a, a), _mm256_sign_epi8(b, a));
}

// The 32-element types: each gives the integer products of a block with the activations
// (as floats, before scaling), and its min term when it has one.
struct TQ4_0 {
    using Block = BlockQ4_0;
    static constexpr bool hasMin = false;
    static __m256 products(const Block &w, __m256i y)
    {
        return mulSumI8(_mm256_sub_epi8(nibbles(w.qs), _mm256_set1_epi8(8)), y);
    }
    static float min(const Block &) { return 0; }
};
struct TQ4_1 {
    using Block = BlockQ4_1;
    static constexpr bool hasMin = true;
    static __m256 products(const Block &w, __m256i y) { return mulSumU8(nibbles(w.qs), y); }
    static float min(const Block &w) { return h2f(w.m); }
};
struct TQ5_0 {
    using Block = BlockQ5_0;
    static constexpr bool hasMin = false;
    static __m256 products(const Block &w, __m256i y)
    {
        // (q | bit << 4) - 16: the byte is q where the bit is set and q | 0xF0 where it is not.
        const __m256i hi = _mm256_andnot_si256(bitsToBytes(w.qh), _mm256_set1_epi8(char(0xF0)));
        return mulSumI8(_mm256_or_si256(nibbles(w.qs), hi), y);
    }
    static float min(const Block &) { return 0; }
};
struct TQ5_1 {
    using Block = BlockQ5_1;
    static constexpr bool hasMin = true;
    static __m256 products(const Block &w, __m256i y)
    {
        const __m256i hi = _mm256_and_si256(bitsToBytes(w.qh), _mm256_set1_epi8(0x10));
        return mulSumU8(_mm256_or_si256(nibbles(w.qs), hi), y);
    }
    static float min(const Block &w) { return h2f(w.m); }
};
struct TQ8_0 {
    using Block = BlockQ8_0;
    static constexpr bool hasMin = false;
    static __m256 products(const Block &w, __m256i y) { return mulSumI8(load256(w.qs), y); }
    static float min(const Block &) { return 0; }
};

template <class T> float dot32(const void *row, const void *act, int64_t n)
{
    const auto *w = static_cast<const typename T::Block *>(row);
    const ActQ8 *a = static_cast<const ActQ8 *>(act);
    __m256 acc0 = _mm256_setzero_ps(), acc1 = _mm256_setzero_ps();
    float mins = 0;
    const int64_t blocks = n / QK;
    int64_t b = 0;
    for (; b + 1 < blocks; b += 2) {
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w[b].d) * a[b].d), T::products(w[b], load256(a[b].qs)), acc0);
        acc1 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w[b + 1].d) * a[b + 1].d), T::products(w[b + 1], load256(a[b + 1].qs)), acc1);
        if constexpr (T::hasMin)
            mins += T::min(w[b]) * a[b].s + T::min(w[b + 1]) * a[b + 1].s;
    }
    if (b < blocks) {
        acc0 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w[b].d) * a[b].d), T::products(w[b], load256(a[b].qs)), acc0);
        if constexpr (T::hasMin)
            mins += T::min(w[b]) * a[b].s;
    }
    return hsum(_mm256_add_ps(acc0, acc1)) + mins;
}

// Two rows against the same activations: each activation block is loaded once. The sums
// run in the order of dot32, so a row gives the same bits either way.
template <class T> void dot32x2(const void *row0, const void *row1, const void *act, int64_t n, float *out)
{
    const auto *w0 = static_cast<const typename T::Block *>(row0);
    const auto *w1 = static_cast<const typename T::Block *>(row1);
    const ActQ8 *a = static_cast<const ActQ8 *>(act);
    __m256 acc00 = _mm256_setzero_ps(), acc01 = _mm256_setzero_ps();
    __m256 acc10 = _mm256_setzero_ps(), acc11 = _mm256_setzero_ps();
    float mins0 = 0, mins1 = 0;
    const int64_t blocks = n / QK;
    int64_t b = 0;
    for (; b + 1 < blocks; b += 2) {
        const __m256i y0 = load256(a[b].qs), y1 = load256(a[b + 1].qs);
        acc00 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w0[b].d) * a[b].d), T::products(w0[b], y0), acc00);
        acc10 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w1[b].d) * a[b].d), T::products(w1[b], y0), acc10);
        acc01 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w0[b + 1].d) * a[b + 1].d), T::products(w0[b + 1], y1), acc01);
        acc11 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w1[b + 1].d) * a[b + 1].d), T::products(w1[b + 1], y1), acc11);
        if constexpr (T::hasMin) {
            mins0 += T::min(w0[b]) * a[b].s + T::min(w0[b + 1]) * a[b + 1].s;
            mins1 += T::min(w1[b]) * a[b].s + T::min(w1[b + 1]) * a[b + 1].s;
        }
    }
    if (b < blocks) {
        const __m256i y0 = load256(a[b].qs);
        acc00 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w0[b].d) * a[b].d), T::products(w0[b], y0), acc00);
        acc10 = _mm256_fmadd_ps(_mm256_set1_ps(h2f(w1[b].d) * a[b].d), T::products(w1[b], y0), acc10);
        if constexpr (T::hasMin) {
            mins0 += T::min(w0[b]) * a[b].s;
            mins1 += T::min(w1[b]) * a[b].s;
        }
    }
    out[0] = hsum(_mm256_add_ps(acc00, acc01)) + mins0;
    out[1] = hsum(_mm256_add_ps(acc10, acc11)) + mins1;
}

inline void kScalesMins(const uint8_t *scales, uint8_t sc[8], uint8_t m[8])
{
    for (int j = 0; j < 8; ++j)
        scaleMinK4(j, scales, sc[j], m[j]);
}

// Q4_K and Q5_K: the same super-block walk; Q5_K adds a fifth bit from qh. One row against
// Count activation rows: the row's values are unpacked once for all of them.
template <class B, int Count> void dotQ45_KN(const void *row, const ActQ8K *const *acts, int64_t n, float *out)
{
    constexpr bool fiveBit = std::is_same_v<B, BlockQ5_K>;
    const B *w = static_cast<const B *>(row);
    __m256 acc[Count], mins[Count];
    for (int k = 0; k < Count; ++k)
        acc[k] = mins[k] = _mm256_setzero_ps();
    const __m256i low = _mm256_set1_epi8(0x0F);
    const __m256i one = _mm256_set1_epi8(1);
    for (int64_t b = 0; b < n / QKK; ++b) {
        if constexpr (Count == 1)
            prefetchAhead(w + b);
        uint8_t sc[8], m[8];
        kScalesMins(w[b].scales, sc, m);
        const float dmin = h2f(w[b].dmin), d = h2f(w[b].d);
        // Each min weighs the sums of its two runs of 16 activations.
        __m128i m8;
        std::memcpy(&m8, m, 8);
        const __m256i m16 = _mm256_cvtepu8_epi16(_mm_unpacklo_epi8(m8, m8));
        for (int k = 0; k < Count; ++k) {
            const __m256i bs = load256(acts[k][b].bsums);
            mins[k] = _mm256_fmadd_ps(_mm256_set1_ps(acts[k][b].d * dmin), _mm256_cvtepi32_ps(_mm256_madd_epi16(bs, m16)),
                                      mins[k]);
        }
        __m256i hbits = _mm256_setzero_si256();
        if constexpr (fiveBit)
            hbits = load256(w[b].qh);
        __m256i sumi[Count];
        for (int k = 0; k < Count; ++k)
            sumi[k] = _mm256_setzero_si256();
        for (int j = 0; j < 4; ++j) {
            const __m256i bits = load256(w[b].qs + 32 * j);
            __m256i ql = _mm256_and_si256(bits, low);
            __m256i qh = _mm256_and_si256(_mm256_srli_epi16(bits, 4), low);
            if constexpr (fiveBit) {
                const __m256i hl = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * j), one), 4);
                const __m256i hh = _mm256_slli_epi16(_mm256_and_si256(_mm256_srli_epi16(hbits, 2 * j + 1), one), 4);
                ql = _mm256_or_si256(ql, hl);
                qh = _mm256_or_si256(qh, hh);
            }
            const __m256i scl = _mm256_set1_epi16(sc[2 * j]), sch = _mm256_set1_epi16(sc[2 * j + 1]);
            for (int k = 0; k < Count; ++k) {
                const __m256i pl = _mm256_maddubs_epi16(ql, load256(acts[k][b].qs + 64 * j));
                const __m256i ph = _mm256_maddubs_epi16(qh, load256(acts[k][b].qs + 64 * j + 32));
                sumi[k] = _mm256_add_epi32(sumi[k], _mm256_madd_epi16(pl, scl));
                sumi[k] = _mm256_add_epi32(sumi[k], _mm256_madd_epi16(ph, sch));
            }
        }
        for (int k = 0; k < Count; ++k)
            acc[k] = _mm256_fmadd_ps(_mm256_set1_ps(acts[k][b].d * d), _mm256_cvtepi32_ps(sumi[k]), acc[k]);
    }
    for (int k = 0; k < Count; ++k)
        out[k] = hsum(_mm256_sub_ps(acc[k], mins[k]));
}

// A Q6_K super-block's integer sums one half at a time.
struct Q6KSums256 {
    template <int Count> static void block(const BlockQ6_K &w, const ActQ8K *const *acts, int64_t b, __m256i *sumi)
    {
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w.scales)));
        for (int k = 0; k < Count; ++k)
            sumi[k] = q6KOffsets(acts[k][b], sc16);
        for (int h = 0; h < 2; ++h) {
            // This half's eight scales in both lanes; run 2i takes scale 2i in the low lane,
            // run 2i + 1 scale 2i + 1 in the high lane (one byte shuffle per pair of runs).
            // (two constant forms: the immediate must be one whatever the optimiser does)
            const __m256i halfScales =
                h ? _mm256_permute4x64_epi64(sc16, 0xEE) : _mm256_permute4x64_epi64(sc16, 0x44);
            __m256i q[4];
            unpackQ6KRuns(load256(w.ql + 64 * h), load256(w.ql + 64 * h + 32), load256(w.qh + 32 * h), q);
            for (int i = 0; i < 4; ++i) {
                const short lo = short(4 * i | (4 * i + 1) << 8), hi = short((4 * i + 2) | (4 * i + 3) << 8);
                const __m256i s = _mm256_shuffle_epi8(halfScales, _mm256_set_m128i(_mm_set1_epi16(hi), _mm_set1_epi16(lo)));
                for (int k = 0; k < Count; ++k) {
                    const __m256i p = _mm256_maddubs_epi16(q[i], load256(acts[k][b].qs + 128 * h + 32 * i));
                    sumi[k] = _mm256_add_epi32(sumi[k], _mm256_madd_epi16(p, s));
                }
            }
        }
    }
};

template <int Count> void dotQ6_KN(const void *row, const ActQ8K *const *acts, int64_t n, float *out)
{
    dotQ6KRows<Q6KSums256, Count>(row, acts, n, out);
}

// The one-row forms are the Count = 1 cases, so a row gives the same bits either way.
template <class B> float dotQ45_K(const void *row, const void *act, int64_t n)
{
    const ActQ8K *a = static_cast<const ActQ8K *>(act);
    float out;
    dotQ45_KN<B, 1>(row, &a, n, &out);
    return out;
}

float dotQ6_K(const void *row, const void *act, int64_t n)
{
    const ActQ8K *a = static_cast<const ActQ8K *>(act);
    float out;
    dotQ6_KN<1>(row, &a, n, &out);
    return out;
}

float dotF32Row(const void *row, const void *act, int64_t n)
{
    return avx2DotF32(static_cast<const float *>(row), static_cast<const float *>(act), n);
}

float dotF16Row(const void *row, const void *act, int64_t n)
{
    const uint16_t *w = static_cast<const uint16_t *>(row);
    const float *x = static_cast<const float *>(act);
    __m256 a0 = _mm256_setzero_ps(), a1 = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 16 <= n; i += 16) {
        const __m256 w0 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)));
        const __m256 w1 = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i + 8)));
        a0 = _mm256_fmadd_ps(w0, _mm256_loadu_ps(x + i), a0);
        a1 = _mm256_fmadd_ps(w1, _mm256_loadu_ps(x + i + 8), a1);
    }
    float s = hsum(_mm256_add_ps(a0, a1));
    for (; i < n; ++i)
        s += h2f(loadU16(w, i)) * x[i];
    return s;
}

float dotBF16Row(const void *row, const void *act, int64_t n)
{
    const uint16_t *w = static_cast<const uint16_t *>(row);
    const float *x = static_cast<const float *>(act);
    __m256 acc = _mm256_setzero_ps();
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        const __m256i v = _mm256_cvtepu16_epi32(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w + i)));
        acc = _mm256_fmadd_ps(_mm256_castsi256_ps(_mm256_slli_epi32(v, 16)), _mm256_loadu_ps(x + i), acc);
    }
    float s = hsum(acc);
    for (; i < n; ++i) {
        const uint32_t bits = uint32_t(loadU16(w, i)) << 16;
        float f;
        std::memcpy(&f, &bits, 4);
        s += f * x[i];
    }
    return s;
}

template <class B> struct KQ45 {
    template <int C> struct K { static constexpr DotKFn fn = dotQ45_KN<B, C>; };
};
template <int C> struct KQ6 { static constexpr DotKFn fn = dotQ6_KN<C>; };

} // namespace

DotKFn avx2DotK(TensorType type, int count)
{
    switch (type) {
    case TensorType::Q4_K: return byCount<KQ45<BlockQ4_K>::K>(count);
    case TensorType::Q5_K: return byCount<KQ45<BlockQ5_K>::K>(count);
    case TensorType::Q6_K: return byCount<KQ6>(count);
    default: return nullptr;
    }
}


DotFn avx2Dot(TensorType type)
{
    switch (type) {
    case TensorType::F32: return dotF32Row;
    case TensorType::F16: return dotF16Row;
    case TensorType::BF16: return dotBF16Row;
    case TensorType::Q4_0: return dot32<TQ4_0>;
    case TensorType::Q4_1: return dot32<TQ4_1>;
    case TensorType::Q5_0: return dot32<TQ5_0>;
    case TensorType::Q5_1: return dot32<TQ5_1>;
    case TensorType::Q8_0: return dot32<TQ8_0>;
    case TensorType::Q4_K: return dotQ45_K<BlockQ4_K>;
    case TensorType::Q5_K: return dotQ45_K<BlockQ5_K>;
    case TensorType::Q6_K: return dotQ6_K;
    default: return nullptr;
    }
}

Dot2Fn avx2Dot2(TensorType type)
{
    switch (type) {
    case TensorType::Q4_0: return dot32x2<TQ4_0>;
    case TensorType::Q4_1: return dot32x2<TQ4_1>;
    case TensorType::Q5_0: return dot32x2<TQ5_0>;
    case TensorType::Q5_1: return dot32x2<TQ5_1>;
    case TensorType::Q8_0: return dot32x2<TQ8_0>;
    default: return nullptr;
    }
}

} // namespace engine::kernels
