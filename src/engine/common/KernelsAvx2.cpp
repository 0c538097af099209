// AVX2/FMA/F16C kernels; this file alone is compiled for x86-64-v3 and is only
// entered after a run-time check of the processor.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

#include <cstring>
#include <type_traits>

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

inline __m256i load256(const void *p)
{
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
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

// --- packed groups of eight rows (see Packed.h); one lane of a register per row ---

inline __m256i broadcast4(const int8_t *p)
{
    int32_t v;
    std::memcpy(&v, p, 4);
    return _mm256_set1_epi32(v);
}

// The 4- and 5-bit types: unsigned values (nibble, plus 16 for a set fifth bit), less Offset
// or plus the block's min. The products of up to four runs add up in 16 bits without overflow
// (31 * 127 * 2 * 4 < 32768; the nibbles alone allow eight runs).
template <class P, int Offset, int Count> void packed32(const uint8_t *group, int64_t blocks, const ActQ8 *const *acts,
                                                        float *y, int64_t ldy)
{
    constexpr bool hasMin = requires(P p) { p.m; };
    constexpr bool fiveBit = requires(P p) { p.hb; };
    const P *w = reinterpret_cast<const P *>(group);
    const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
    __m256 acc[Count];
    for (int j = 0; j < Count; ++j)
        acc[j] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        const P &p = w[b];
        const __m256 dv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p.d)));
        __m256i lo[4], hi[4];
        for (int c = 0; c < 4; ++c) {
            const __m256i v = load256(p.q + 32 * c);
            lo[c] = _mm256_and_si256(v, low);
            hi[c] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        }
        if constexpr (fiveBit) {
            // Bit 2c + h of every byte moves to bit 4 (the shifts stay within the bytes there).
            const __m256i hb = load256(p.hb), bit = _mm256_set1_epi8(0x10);
            lo[0] = _mm256_or_si256(lo[0], _mm256_and_si256(_mm256_slli_epi16(hb, 4), bit));
            hi[0] = _mm256_or_si256(hi[0], _mm256_and_si256(_mm256_slli_epi16(hb, 3), bit));
            lo[1] = _mm256_or_si256(lo[1], _mm256_and_si256(_mm256_slli_epi16(hb, 2), bit));
            hi[1] = _mm256_or_si256(hi[1], _mm256_and_si256(_mm256_slli_epi16(hb, 1), bit));
            lo[2] = _mm256_or_si256(lo[2], _mm256_and_si256(hb, bit));
            hi[2] = _mm256_or_si256(hi[2], _mm256_and_si256(_mm256_srli_epi16(hb, 1), bit));
            lo[3] = _mm256_or_si256(lo[3], _mm256_and_si256(_mm256_srli_epi16(hb, 2), bit));
            hi[3] = _mm256_or_si256(hi[3], _mm256_and_si256(_mm256_srli_epi16(hb, 3), bit));
        }
        for (int j = 0; j < Count; ++j) {
            const ActQ8 &a = acts[j][b];
            __m256i sumLo = _mm256_maddubs_epi16(lo[0], broadcast4(a.qs));
            __m256i sumHi = _mm256_maddubs_epi16(hi[0], broadcast4(a.qs + 16));
            for (int c = 1; c < 4; ++c) {
                sumLo = _mm256_add_epi16(sumLo, _mm256_maddubs_epi16(lo[c], broadcast4(a.qs + 4 * c)));
                sumHi = _mm256_add_epi16(sumHi, _mm256_maddubs_epi16(hi[c], broadcast4(a.qs + 16 + 4 * c)));
            }
            __m256i sum;
            if constexpr (fiveBit)
                sum = _mm256_add_epi32(_mm256_madd_epi16(sumLo, ones), _mm256_madd_epi16(sumHi, ones));
            else
                sum = _mm256_madd_epi16(_mm256_add_epi16(sumLo, sumHi), ones);
            const __m256 products = _mm256_cvtepi32_ps(sum);
            if constexpr (hasMin) {
                const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p.m)));
                acc[j] = _mm256_fmadd_ps(_mm256_mul_ps(dv, _mm256_set1_ps(a.d)), products, acc[j]);
                acc[j] = _mm256_fmadd_ps(mv, _mm256_set1_ps(a.s), acc[j]);
            } else {
                const __m256 t = _mm256_fmsub_ps(products, _mm256_set1_ps(a.d), _mm256_set1_ps(float(Offset) * a.s));
                acc[j] = _mm256_fmadd_ps(dv, t, acc[j]);
            }
        }
    }
    for (int j = 0; j < Count; ++j)
        _mm256_storeu_ps(y + j * ldy, acc[j]);
}

// Q8_0: signed on both sides, so the sign moves to the activations (|w| * sign(a, w)).
template <int Count> void packedQ8_0(const uint8_t *group, int64_t blocks, const ActQ8 *const *acts, float *y,
                                     int64_t ldy)
{
    const PackedQ8_0x8 *w = reinterpret_cast<const PackedQ8_0x8 *>(group);
    const __m256i ones = _mm256_set1_epi16(1);
    __m256 acc[Count];
    for (int j = 0; j < Count; ++j)
        acc[j] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        const PackedQ8_0x8 &p = w[b];
        __m256i sum[Count];
        for (int j = 0; j < Count; ++j)
            sum[j] = _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            const __m256i v = load256(p.q + 32 * c);
            const __m256i av = _mm256_sign_epi8(v, v);
            for (int j = 0; j < Count; ++j) {
                const __m256i a = _mm256_sign_epi8(broadcast4(acts[j][b].qs + 4 * c), v);
                sum[j] = _mm256_add_epi32(sum[j], _mm256_madd_epi16(_mm256_maddubs_epi16(av, a), ones));
            }
        }
        const __m256 dv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p.d)));
        for (int j = 0; j < Count; ++j)
            acc[j] = _mm256_fmadd_ps(_mm256_mul_ps(dv, _mm256_set1_ps(acts[j][b].d)), _mm256_cvtepi32_ps(sum[j]), acc[j]);
    }
    for (int j = 0; j < Count; ++j)
        _mm256_storeu_ps(y + j * ldy, acc[j]);
}

// The kernel K<count>::fn for one to four activation rows.
template <template <int> class K> auto byCount(int count) -> decltype(K<1>::fn)
{
    switch (count) {
    case 1: return K<1>::fn;
    case 2: return K<2>::fn;
    case 3: return K<3>::fn;
    case 4: return K<4>::fn;
    default: return nullptr;
    }
}
template <class P, int Offset> struct Packed32 {
    template <int C> struct K { static constexpr PackedFn fn = packed32<P, Offset, C>; };
};
template <int C> struct PackedQ8K { static constexpr PackedFn fn = packedQ8_0<C>; };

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

PackedFn avx2Packed(TensorType type, int count)
{
    switch (type) {
    case TensorType::Q4_0: return byCount<Packed32<PackedQ4_0x8, 8>::K>(count);
    case TensorType::Q4_1: return byCount<Packed32<PackedQ4_1x8, 0>::K>(count);
    case TensorType::Q5_0: return byCount<Packed32<PackedQ5_0x8, 16>::K>(count);
    case TensorType::Q5_1: return byCount<Packed32<PackedQ5_1x8, 0>::K>(count);
    case TensorType::Q8_0: return byCount<PackedQ8K>(count);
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

namespace {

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
// one row gives the same bits either way.
inline void dotsHalf(const uint16_t *x, const float *const *q, int count, int64_t n, float *out, float scale,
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

} // namespace

void avx2RowDotsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *const *q, int count, int64_t n,
                    float scale, float *out, int64_t ldo)
{
    for (int64_t j = 0; j < len; ++j)
        dotsHalf(rows + j * stride, q, count, n, out + j, scale, ldo);
}

void avx2RowSumsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, int count,
                    float *const *y, int64_t n)
{
    // Eight columns at a time stay in registers over all rows; each element still takes the
    // rows in order, one fused multiply-add each, as axpyF16 row by row would.
    int64_t i = 0;
    for (; i + 8 <= n; i += 8) {
        __m256 acc[kMaxHeads];
        for (int c = 0; c < count; ++c)
            acc[c] = _mm256_loadu_ps(y[c] + i);
        for (int64_t j = 0; j < len; ++j) {
            const __m256 xv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(rows + j * stride + i)));
            for (int c = 0; c < count; ++c)
                acc[c] = _mm256_fmadd_ps(_mm256_set1_ps(w[c * ldw + j]), xv, acc[c]);
        }
        for (int c = 0; c < count; ++c)
            _mm256_storeu_ps(y[c] + i, acc[c]);
    }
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
