#include "engine/whisper/Vector.h"

#include <algorithm>
#include <cstring>

#include "engine/common/Kernels.h"
#include "engine/common/TensorType.h"

#if defined(__x86_64__)
#include <immintrin.h>
#define WHISPER_X86 1
#endif

namespace engine::whisper::vec {

void geluRow(float *x, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        x[i] = gelu(x[i]);
}

void softmaxRow(float *s, int64_t n)
{
    float mx = -3.0e38f;
    for (int64_t j = 0; j < n; ++j)
        mx = std::max(mx, s[j]);
    float sum = 0;
    for (int64_t j = 0; j < n; ++j) {
        s[j] = fastExp(s[j] - mx);
        sum += s[j];
    }
    const float inv = 1.0f / sum;
    for (int64_t j = 0; j < n; ++j)
        s[j] *= inv;
}

namespace {

void toHalfScalar(const float *src, uint16_t *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        dst[i] = floatToHalf(src[i]);
}

void attendHalfScalar(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh,
                      float scale, float *scores, float *out)
{
    for (int64_t j = 0; j < m; ++j) {
        const uint16_t *kr = k + j * ld;
        float s = 0;
        for (int64_t c = 0; c < dh; ++c)
            s += q[c] * halfToFloat(kr[c]);
        scores[j] = s * scale;
    }
    softmaxRow(scores, m);
    std::fill(out, out + dh, 0.0f);
    for (int64_t j = 0; j < m; ++j) {
        const uint16_t *vr = v + j * ld;
        const float p = scores[j];
        for (int64_t c = 0; c < dh; ++c)
            out[c] += p * halfToFloat(vr[c]);
    }
}

#ifdef WHISPER_X86
__attribute__((target("avx2,f16c,fma"))) void toHalfAvx2(const float *src, uint16_t *dst, int64_t n)
{
    int64_t i = 0;
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        dst[i] = floatToHalf(src[i]);
}

__attribute__((target("avx2,f16c,fma"))) void attendHalfAvx2(const float *q, const uint16_t *k, const uint16_t *v,
                                                             int64_t m, int64_t ld, int64_t dh, float scale,
                                                             float *scores, float *out)
{
    for (int64_t j = 0; j < m; ++j) {
        const uint16_t *kr = k + j * ld;
        __m256 acc = _mm256_setzero_ps();
        for (int64_t c = 0; c < dh; c += 8) {
            const __m256 kv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(kr + c)));
            acc = _mm256_fmadd_ps(_mm256_loadu_ps(q + c), kv, acc);
        }
        __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(acc), _mm256_extractf128_ps(acc, 1));
        s4 = _mm_hadd_ps(s4, s4);
        s4 = _mm_hadd_ps(s4, s4);
        scores[j] = _mm_cvtss_f32(s4) * scale;
    }
    softmaxRow(scores, m);
    for (int64_t c = 0; c < dh; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int64_t j = 0; j < m; ++j) {
            const __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + j * ld + c)));
            acc = _mm256_fmadd_ps(_mm256_set1_ps(scores[j]), vv, acc);
        }
        _mm256_storeu_ps(out + c, acc);
    }
}

bool haveAvx2F16c()
{
    return kernels::cpuHasAvx2();
}
#endif

} // namespace

void toHalf(const float *src, uint16_t *dst, int64_t n)
{
#ifdef WHISPER_X86
    if (haveAvx2F16c())
        return toHalfAvx2(src, dst, n);
#endif
    toHalfScalar(src, dst, n);
}

void attendHalf(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh, float scale,
                float *scores, float *out)
{
#ifdef WHISPER_X86
    if (haveAvx2F16c() && dh % 8 == 0)
        return attendHalfAvx2(q, k, v, m, ld, dh, scale, scores, out);
#endif
    attendHalfScalar(q, k, v, m, ld, dh, scale, scores, out);
}

} // namespace engine::whisper::vec
