// AVX2/FMA/F16C kernels of the packed groups of eight rows (see Packed.h), one register lane
// per row. Compiled for x86-64-v3, as every *Avx2.cpp file; entered only after a run-time check.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

#include <cstring>

namespace engine::kernels {

namespace {

// Four activation bytes repeated in all eight lanes, where each lane holds four weights of one
// row. memcpy because p need not be aligned for an int32_t.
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
    // Decided by the members of P at compile time, so each type's kernel carries no branches for
    // the others.
    constexpr bool hasMin = requires(P p) { p.m; };
    constexpr bool fiveBit = requires(P p) { p.hb; };
    const P *w = reinterpret_cast<const P *>(group);
    const __m256i low = _mm256_set1_epi8(0x0F), ones = _mm256_set1_epi16(1);
    __m256 acc[Count];
    for (int j = 0; j < Count; ++j)
        acc[j] = _mm256_setzero_ps();
    for (int64_t b = 0; b < blocks; ++b) {
        const P &p = w[b];
        if constexpr (Count == 1)
            prefetchAhead(&p);
        // The eight rows' scales, widened from half floats, one per lane in the order of acc.
        const __m256 dv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p.d)));
        __m256i lo[4], hi[4];
        for (int c = 0; c < 4; ++c) {
            const __m256i v = load256(p.q + 32 * c);
            lo[c] = _mm256_and_si256(v, low);
            // The shift works on 16-bit units and drags in bits of the neighbouring byte; the mask
            // removes them. Low nibbles meet activations 0 to 15 of the block, high ones 16 to 31.
            hi[c] = _mm256_and_si256(_mm256_srli_epi16(v, 4), low);
        }
        if constexpr (fiveBit) {
            // Bit 2c + h of every byte moves to bit 4 (the shifts stay within the bytes there).
            const __m256i hb = load256(p.hb), bit = _mm256_set1_epi8(0x10);
            // Here c is the run and h is 0 for lo, 1 for hi. For hi[1] that is bit 3, so one step
            // left brings it to bit 4, worth 16.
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
            // maddubs wants its first operand unsigned and its second signed, which is why the
            // weights stay without their offset until the float step.
            __m256i sumLo = _mm256_maddubs_epi16(lo[0], broadcast4(a.qs));
            __m256i sumHi = _mm256_maddubs_epi16(hi[0], broadcast4(a.qs + 16));
            for (int c = 1; c < 4; ++c) {
                sumLo = _mm256_add_epi16(sumLo, _mm256_maddubs_epi16(lo[c], broadcast4(a.qs + 4 * c)));
                sumHi = _mm256_add_epi16(sumHi, _mm256_maddubs_epi16(hi[c], broadcast4(a.qs + 16 + 4 * c)));
            }
            __m256i sum;
            // Five-bit sums of all eight runs could reach 31 * 127 * 2 * 8 = 62992, too much for
            // 16 bits, so the halves are widened before they are added. Nibbles reach 15 * 127 * 2
            // * 8 = 30480 and need a single widening.
            if constexpr (fiveBit)
                sum = _mm256_add_epi32(_mm256_madd_epi16(sumLo, ones), _mm256_madd_epi16(sumHi, ones));
            else
                sum = _mm256_madd_epi16(_mm256_add_epi16(sumLo, sumHi), ones);
            const __m256 products = _mm256_cvtepi32_ps(sum);
            if constexpr (hasMin) {
                // A weight is d * q + m, so the block adds d * a.d * products plus m times a.s,
                // the activations' sum.
                const __m256 mv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(p.m)));
                acc[j] = _mm256_fmadd_ps(_mm256_mul_ps(dv, _mm256_set1_ps(a.d)), products, acc[j]);
                acc[j] = _mm256_fmadd_ps(mv, _mm256_set1_ps(a.s), acc[j]);
            } else {
                // A weight is d * (q - Offset): with Offset 8, a stored 11 means 3. The offset
                // comes off once per block through a.s instead of once per value.
                const __m256 t = _mm256_fmsub_ps(products, _mm256_set1_ps(a.d), _mm256_set1_ps(float(Offset) * a.s));
                acc[j] = _mm256_fmadd_ps(dv, t, acc[j]);
            }
        }
    }
    // Lane r is row r of the group. The results replace what y held, so one call must cover all
    // the blocks of the row.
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
        if constexpr (Count == 1)
            prefetchAhead(&p);
        __m256i sum[Count];
        for (int j = 0; j < Count; ++j)
            sum[j] = _mm256_setzero_si256();
        for (int c = 0; c < 8; ++c) {
            const __m256i v = load256(p.q + 32 * c);
            // The absolute value, read as unsigned by maddubs: even -128 comes out right, as 128.
            const __m256i av = _mm256_sign_epi8(v, v);
            for (int j = 0; j < Count; ++j) {
                // For w = -3 and a = 5 this gives 3 * -5 = -15, the same product; a zero weight
                // zeroes the activation too.
                const __m256i a = _mm256_sign_epi8(broadcast4(acts[j][b].qs + 4 * c), v);
                // Widened after every run: one pair can reach 128 * 127 * 2 = 32512, so a second
                // would overflow 16 bits.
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

// Binds the type and offset, leaving a template over the row count alone, which is the form
// byCount takes.
template <class P, int Offset> struct Packed32 {
    template <int C> struct K { static constexpr PackedFn fn = packed32<P, Offset, C>; };
};
template <int C> struct PackedQ8K { static constexpr PackedFn fn = packedQ8_0<C>; };

} // namespace

// Null for a type without packed kernels or a count outside 1 to 4. PackedMatrix::pack uses that
// to refuse a type, so a new one needs a case here as well as a packer.
PackedFn avx2Packed(TensorType type, int count)
{
    switch (type) {
    case TensorType::Q4_0: return byCount<Packed32<PackedQ4_0x8, 8>::K>(count);
    // The types with a min pass 0, as their branch of packed32 doesn't use Offset.
    case TensorType::Q4_1: return byCount<Packed32<PackedQ4_1x8, 0>::K>(count);
    case TensorType::Q5_0: return byCount<Packed32<PackedQ5_0x8, 16>::K>(count);
    case TensorType::Q5_1: return byCount<Packed32<PackedQ5_1x8, 0>::K>(count);
    case TensorType::Q8_0: return byCount<PackedQ8K>(count);
    default: return nullptr;
    }
}

} // namespace engine::kernels
