// AVX-512 (F, BW, DQ, VL, VNNI) kernels; this file alone is compiled for x86-64-v4 with VNNI
// and is only entered after a run-time check of the processor. Each gives the bits of its
// AVX2 form: the same integer sums per lane, scaled and added up in the same order.
#include "engine/common/Kernels.h"
#include "engine/common/KernelsX86.h"

// GCC 12's AVX-512 intrinsics pass undefined vectors as the unused sources of their masked
// forms, which -Wmaybe-uninitialized reports at every use.
#if defined(__GNUC__) && !defined(__clang__)
#pragma GCC diagnostic ignored "-Wmaybe-uninitialized"
#endif

namespace engine::kernels {

namespace {

inline __m512i load2x256(const void *lo, const void *hi)
{
    return _mm512_inserti64x4(_mm512_castsi256_si512(_mm256_loadu_si256(static_cast<const __m256i *>(lo))),
                              _mm256_loadu_si256(static_cast<const __m256i *>(hi)), 1);
}

// A Q6_K super-block's integer sums with both halves at once: half h in the 256-bit half h of
// each register, folded into eight lanes at the end (exact: integers).
struct Q6KSums512 {
    template <int Count> static void block(const BlockQ6_K &w, const ActQ8K *const *acts, int64_t b, __m256i *sumi)
    {
        const __m256i sc16 = _mm256_cvtepi8_epi16(_mm_loadu_si128(reinterpret_cast<const __m128i *>(w.scales)));
        // 128-bit lanes: scales 0-7 (half 0) twice, then 8-15 (half 1) twice.
        const __m512i sc = _mm512_shuffle_i64x2(_mm512_castsi256_si512(sc16), _mm512_castsi256_si512(sc16), 0x50);
        __m512i wide[Count];
        for (int k = 0; k < Count; ++k)
            wide[k] = _mm512_zextsi256_si512(q6KOffsets(acts[k][b], sc16));
        __m512i q[4];
        unpackQ6KRuns(load2x256(w.ql, w.ql + 64), load2x256(w.ql + 32, w.ql + 96), load2x256(w.qh, w.qh + 32), q);
        for (int i = 0; i < 4; ++i) {
            // Run 2i of each half takes its scale 2i (even lanes), run 2i + 1 scale 2i + 1.
            const __m256i pick = _mm256_set_m128i(_mm_set1_epi16(short((4 * i + 2) | (4 * i + 3) << 8)),
                                                  _mm_set1_epi16(short(4 * i | (4 * i + 1) << 8)));
            const __m512i s = _mm512_shuffle_epi8(sc, _mm512_inserti64x4(_mm512_castsi256_si512(pick), pick, 1));
            for (int k = 0; k < Count; ++k) {
                const __m512i a = load2x256(acts[k][b].qs + 32 * i, acts[k][b].qs + 128 + 32 * i);
                wide[k] = _mm512_dpwssd_epi32(wide[k], _mm512_maddubs_epi16(q[i], a), s);
            }
        }
        for (int k = 0; k < Count; ++k)
            sumi[k] = _mm256_add_epi32(_mm512_castsi512_si256(wide[k]), _mm512_extracti64x4_epi64(wide[k], 1));
    }
};

template <int Count> void dotQ6_KN(const void *row, const ActQ8K *const *acts, int64_t n, float *out)
{
    dotQ6KRows<Q6KSums512, Count>(row, acts, n, out);
}

float dotQ6_K(const void *row, const void *act, int64_t n)
{
    const ActQ8K *a = static_cast<const ActQ8K *>(act);
    float out;
    dotQ6_KN<1>(row, &a, n, &out);
    return out;
}

} // namespace

DotKFn avx512DotK(TensorType type, int count)
{
    if (type != TensorType::Q6_K)
        return nullptr;
    switch (count) {
    case 1: return dotQ6_KN<1>;
    case 2: return dotQ6_KN<2>;
    case 3: return dotQ6_KN<3>;
    case 4: return dotQ6_KN<4>;
    default: return nullptr;
    }
}

DotFn avx512Dot(TensorType type)
{
    return type == TensorType::Q6_K ? dotQ6_K : nullptr;
}

} // namespace engine::kernels
