#pragma once
// Helpers of the x86 kernel files (*Avx2.cpp, *Avx512.cpp) alone. Each file compiles them for
// its own processor, so they have internal linkage: no copy built for one serves the other.
#include <immintrin.h>

#include "engine/common/Kernels.h"

namespace engine::kernels {
namespace {

// The eight lanes folded with op (lane 0 of the result), halves first.
template <class Op> inline float fold(__m256 v, Op op)
{
    __m128 s = op(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s = op(s, _mm_movehl_ps(s, s));
    s = op(s, _mm_movehdup_ps(s));
    return _mm_cvtss_f32(s);
}

inline float hsum(__m256 v)
{
    return fold(v, [](__m128 a, __m128 b) { return _mm_add_ps(a, b); });
}

inline __m256i load256(const void *p)
{
    return _mm256_loadu_si256(static_cast<const __m256i *>(p));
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

// The cache lines of the block kAhead bytes on, for the kernels' one-activation-row forms (a
// generated token), where the weights stream from memory: each chunk of rows that a pool
// thread takes is a new stream, which the hardware prefetcher alone starts late. The rows of a
// chunk lie one after the other, so this runs on into the next row. Prompts (several rows)
// are bound by the arithmetic and go without.
constexpr int kAhead = 1024;
template <class Block> inline void prefetchAhead(const Block *block)
{
    const char *p = reinterpret_cast<const char *>(block) + kAhead;
    for (size_t at = 0; at < sizeof(Block); at += 64)
        _mm_prefetch(p + at, _MM_HINT_T0);
}

inline float h2f(uint16_t h)
{
    return _cvtsh_ss(h);
}

// Runs 0-3 (the +32 kept) of Q6_K low-bit bytes b1 (runs 0, 2), b2 (runs 1, 3) and high bits
// bh, in registers of any width. The shifts work on unsigned 64-bit lanes; each is masked to
// bits that stay inside their byte.
template <int Bytes> struct U64Lanes;
template <> struct U64Lanes<32> { typedef unsigned long long T __attribute__((vector_size(32))); };
template <> struct U64Lanes<64> { typedef unsigned long long T __attribute__((vector_size(64))); };

template <class Int> inline void unpackQ6KRuns(Int b1, Int b2, Int bh, Int q[4])
{
    using U = typename U64Lanes<sizeof(Int)>::T;
    const U l = U(b1), r = U(b2), h = U(bh);
    const U low = U{} + 0x0F0F0F0F0F0F0F0FULL, three = U{} + 0x0303030303030303ULL;
    q[0] = Int((l & low) | ((h & three) << 4));
    q[1] = Int((r & low) | (((h >> 2) & three) << 4));
    q[2] = Int(((l >> 4) & low) | (((h >> 4) & three) << 4));
    q[3] = Int(((r >> 4) & low) | (((h >> 6) & three) << 4));
}

// The stored values carry +32: minus 32 * scale * (sum of the run) for every run of a Q6_K
// super-block, in eight lanes.
inline __m256i q6KOffsets(const ActQ8K &a, __m256i scales16)
{
    const __m256i bsums = _mm256_loadu_si256(reinterpret_cast<const __m256i *>(a.bsums));
    return _mm256_sub_epi32(_mm256_setzero_si256(), _mm256_slli_epi32(_mm256_madd_epi16(bsums, scales16), 5));
}

// A Q6_K row against Count activation rows. Sums::template block<Count>(block, acts, b, sumi)
// gives each activation row's integer sums of super-block b in eight lanes; the lanes are
// scaled and added up in one order whatever the width of Sums.
template <class Sums, int Count> void dotQ6KRows(const void *row, const ActQ8K *const *acts, int64_t n, float *out)
{
    const BlockQ6_K *w = static_cast<const BlockQ6_K *>(row);
    __m256 acc[Count];
    for (int k = 0; k < Count; ++k)
        acc[k] = _mm256_setzero_ps();
    for (int64_t b = 0; b < n / QKK; ++b) {
        if constexpr (Count == 1)
            prefetchAhead(w + b);
        __m256i sumi[Count];
        Sums::template block<Count>(w[b], acts, b, sumi);
        const float d = h2f(w[b].d);
        for (int k = 0; k < Count; ++k)
            acc[k] = _mm256_fmadd_ps(_mm256_set1_ps(acts[k][b].d * d), _mm256_cvtepi32_ps(sumi[k]), acc[k]);
    }
    for (int k = 0; k < Count; ++k)
        out[k] = hsum(acc[k]);
}

} // namespace
} // namespace engine::kernels
