/*
 * Computes the arithmetic an attention layer and an MLP spend their time in: float to half
 * conversion, GELU, softmax and softmax(scale * q K^T) V, the last for one query over
 * half-precision rows or for a block of queries over float rows. The entry points at the end pick
 * a form at run time from the processor and, for attention, the head width; plain loops remain for
 * everything but the block form. Both attention paths score the keys, exponentiate relative to the
 * largest score, then sum the value rows by weight. The single-query path normalises the weights
 * through softmaxRow before that sum, while the block path divides afterwards. Nothing is kept
 * between calls, so callers supply all scratch and output memory.
 */
#include "engine/whisper/Vector.h"

#include <algorithm>
#include <cstring>

#include "engine/common/Kernels.h"
#include "engine/common/TensorType.h"

#if defined(__x86_64__)
#include <immintrin.h>
// Guards the vector forms. They carry target attributes, so they compile without raising the
// instruction set of the whole file, and must only be entered after a processor check.
#define WHISPER_X86 1
#endif

namespace engine::whisper::vec {

namespace {

void toHalfScalar(const float *src, uint16_t *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i)
        dst[i] = floatToHalf(src[i]);
}

// Works for any head width, as nothing is loaded in groups. Rows are ld apart but only dh columns
// of each are read, so one head can be taken out of wider rows by offsetting k and v.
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
    // Goes row by row, adding each into the whole output, which is why out has to be cleared
    // first.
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
    // Eight at a time, then the scalar conversion for the rest: n = 20 takes two vectors and four
    // single values.
    for (; i + 8 <= n; i += 8)
        _mm_storeu_si128(reinterpret_cast<__m128i *>(dst + i),
                         _mm256_cvtps_ph(_mm256_loadu_ps(src + i), _MM_FROUND_TO_NEAREST_INT));
    for (; i < n; ++i)
        dst[i] = floatToHalf(src[i]);
}

// fastExp on eight lanes: the same clamp, reduction and polynomial.
__attribute__((target("avx2,fma"))) inline __m256 expAvx2(__m256 x)
{
    x = _mm256_min_ps(_mm256_max_ps(x, _mm256_set1_ps(-87.0f)), _mm256_set1_ps(88.0f));
    // Splits x into fi * ln 2 + r, so that e^x = 2^fi * e^r with r small enough for the
    // polynomial. For x = 1, fi = 1 and r is about 0.3069; e^r is about 1.3591, and doubled gives
    // 2.7183.
    const __m256 fi = _mm256_round_ps(_mm256_mul_ps(x, _mm256_set1_ps(1.44269504088896341f)),
                                      _MM_FROUND_TO_NEAREST_INT | _MM_FROUND_NO_EXC);
    // ln 2 is subtracted in two parts, 0.693359375 - 0.000212194. The first has few significant
    // bits, so its product with fi is exact and r keeps its precision.
    __m256 r = _mm256_fnmadd_ps(fi, _mm256_set1_ps(0.693359375f), x);
    r = _mm256_fmadd_ps(fi, _mm256_set1_ps(2.12194440e-4f), r);
    __m256 p = _mm256_set1_ps(1.9875691500e-4f);
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.3981999507e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(8.3334519073e-3f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(4.1665795894e-2f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(1.6666665459e-1f));
    p = _mm256_fmadd_ps(p, r, _mm256_set1_ps(5.0000001201e-1f));
    p = _mm256_fmadd_ps(_mm256_mul_ps(p, r), r, _mm256_add_ps(r, _mm256_set1_ps(1.0f)));
    // Builds 2^fi directly in the exponent bits. The clamp keeps fi within -126..127, so the
    // biased exponent stays within 1..254 and never becomes a denormal or infinity.
    const __m256i e = _mm256_slli_epi32(_mm256_add_epi32(_mm256_cvtps_epi32(fi), _mm256_set1_epi32(127)), 23);
    return _mm256_mul_ps(p, _mm256_castsi256_ps(e));
}

__attribute__((target("avx2,fma"))) float hsumAvx2(__m256 v)
{
    __m128 s4 = _mm_add_ps(_mm256_castps256_ps128(v), _mm256_extractf128_ps(v, 1));
    s4 = _mm_hadd_ps(s4, s4);
    s4 = _mm_hadd_ps(s4, s4);
    return _mm_cvtss_f32(s4);
}

// Three passes over the row in place: maximum, exponentials with their sum, scaling. Each ends
// with a scalar tail, so any length works; below eight values the vector loops do not run and the
// tails do everything.
__attribute__((target("avx2,fma"))) void softmaxAvx2(float *s, int64_t n)
{
    int64_t j = 0;
    __m256 mx8 = _mm256_set1_ps(-3.0e38f);
    for (; j + 8 <= n; j += 8)
        mx8 = _mm256_max_ps(mx8, _mm256_loadu_ps(s + j));
    // Folds eight lanes to four, two and one; the tail then continues from that maximum.
    __m128 m4 = _mm_max_ps(_mm256_castps256_ps128(mx8), _mm256_extractf128_ps(mx8, 1));
    m4 = _mm_max_ps(m4, _mm_movehl_ps(m4, m4));
    m4 = _mm_max_ss(m4, _mm_shuffle_ps(m4, m4, 1));
    float mx = _mm_cvtss_f32(m4);
    for (; j < n; ++j)
        mx = std::max(mx, s[j]);
    const __m256 vmx = _mm256_set1_ps(mx);
    __m256 sum8 = _mm256_setzero_ps();
    for (j = 0; j + 8 <= n; j += 8) {
        const __m256 e = expAvx2(_mm256_sub_ps(_mm256_loadu_ps(s + j), vmx));
        _mm256_storeu_ps(s + j, e);
        sum8 = _mm256_add_ps(sum8, e);
    }
    float sum = hsumAvx2(sum8);
    for (; j < n; ++j) {
        s[j] = fastExp(s[j] - mx);
        sum += s[j];
    }
    const float inv = 1.0f / sum;
    const __m256 vinv = _mm256_set1_ps(inv);
    for (j = 0; j + 8 <= n; j += 8)
        _mm256_storeu_ps(s + j, _mm256_mul_ps(_mm256_loadu_ps(s + j), vinv));
    for (; j < n; ++j)
        s[j] *= inv;
}

__attribute__((target("avx2,fma"))) void geluAvx2(float *x, int64_t n)
{
    int64_t i = 0;
    const __m256 half = _mm256_set1_ps(0.5f), one = _mm256_set1_ps(1.0f), two = _mm256_set1_ps(2.0f);
    for (; i + 8 <= n; i += 8) {
        const __m256 v = _mm256_loadu_ps(x + i);
        const __m256 v3 = _mm256_mul_ps(_mm256_mul_ps(v, v), v);
        const __m256 u = _mm256_mul_ps(_mm256_set1_ps(0.7978845608f), _mm256_fmadd_ps(_mm256_set1_ps(0.044715f), v3, v));
        // tanh(u) written as 1 - 2 / (e^(2u) + 1), which needs one exponential. For v = 1, u is
        // about 0.8336 and tanh about 0.682, giving 0.841. The clamp in the exponential makes
        // large inputs settle at v or at zero instead of overflowing.
        const __m256 th = _mm256_sub_ps(one, _mm256_div_ps(two, _mm256_add_ps(expAvx2(_mm256_mul_ps(two, u)), one)));
        _mm256_storeu_ps(x + i, _mm256_mul_ps(_mm256_mul_ps(half, v), _mm256_add_ps(one, th)));
    }
    for (; i < n; ++i)
        x[i] = gelu(x[i]);
}

bool haveAvx2F16c()
{
    return kernels::cpuHasAvx2();
}
#endif

} // namespace

#ifdef WHISPER_X86
__attribute__((target("avx2,f16c,fma"))) void attendHalfAvx2(const float *q, const uint16_t *k, const uint16_t *v,
                                                             int64_t m, int64_t ld, int64_t dh, float scale,
                                                             float *scores, float *out)
{
    // One accumulator per key, folded in a fixed lane order. The AVX-512 form repeats this order
    // to get identical bits, so a change to the summation here has to be made there too. There is
    // no tail: dh must be a multiple of 8, or the loads and stores would run past the head.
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
    // Takes eight columns down all the rows before moving on, so the running sum stays in a
    // register and out is written once, without clearing.
    for (int64_t c = 0; c < dh; c += 8) {
        __m256 acc = _mm256_setzero_ps();
        for (int64_t j = 0; j < m; ++j) {
            const __m256 vv = _mm256_cvtph_ps(_mm_loadu_si128(reinterpret_cast<const __m128i *>(v + j * ld + c)));
            acc = _mm256_fmadd_ps(_mm256_set1_ps(scores[j]), vv, acc);
        }
        _mm256_storeu_ps(out + c, acc);
    }
}

namespace {

// acc[i][0..16) += sum over t < len of a_i[t * aStep] * w[t * wStep + 0..16), i < 6.
__attribute__((target("avx2,fma"))) inline void block6x16(const float *const a[6], int64_t aStep, const float *w,
                                                          int64_t wStep, int64_t len, __m256 acc[12])
{
    // Twelve sums, two weight vectors and one broadcast value fit the sixteen AVX registers. The
    // steps let one kernel serve both products: aStep 1 walks along a key, aStep B walks down the
    // keys of one query's scores.
    for (int64_t t = 0; t < len; ++t) {
        const __m256 w0 = _mm256_loadu_ps(w + t * wStep), w1 = _mm256_loadu_ps(w + t * wStep + 8);
        for (int i = 0; i < 6; ++i) {
            const __m256 x = _mm256_broadcast_ss(a[i] + t * aStep);
            acc[2 * i] = _mm256_fmadd_ps(x, w0, acc[2 * i]);
            acc[2 * i + 1] = _mm256_fmadd_ps(x, w1, acc[2 * i + 1]);
        }
    }
}

// Scratch: the queries transposed (dh x B), the scores key-major (keys rounded up to 6, x B),
// the sums (B x dh) and the softmax denominators (B).
__attribute__((target("avx2,fma"))) void attendRowsAvx2(const float *q, int64_t n, const float *k, const float *v,
                                                        int64_t m, int64_t ld, int64_t dh, float scale,
                                                        float *scratch, float *out)
{
    constexpr int64_t B = kAttendRows, kKeys = 256; // keys per pass over the values
    // Counts are rounded up to whole blocks: n = 20 gives 2 panels of 16, 3 groups of 8 and 4
    // panels of 6. kAttendRows = 48 is divisible by all three, so the rounded blocks still fit a
    // row of B.
    const int64_t mPad = (m + 5) / 6 * 6, qPanels = (n + 15) / 16, groups = (n + 7) / 8, oPanels = (n + 5) / 6;
    // Four consecutive regions of scratch; attendRowsScratch must add up the same sizes.
    float *qt = scratch, *st = qt + dh * B, *acc = st + mPad * B, *den = acc + B * dh;
    for (int64_t c = 0; c < dh; ++c)
        for (int64_t i = 0; i < qPanels * 16; ++i)
            qt[c * B + i] = i < n ? q[i * ld + c] : 0.0f;
    // Scores, six keys by sixteen queries at a time; keys past m repeat the last one.
    const __m256 vscale = _mm256_set1_ps(scale);
    // With m = 10 the second round covers keys 6 to 11, so st needs room for 12 rows. The two
    // repeated rows are written but never read, since the softmax and the value sums stop at m.
    for (int64_t j0 = 0; j0 < m; j0 += 6) {
        const float *kr[6];
        for (int64_t i = 0; i < 6; ++i)
            kr[i] = k + std::min(j0 + i, m - 1) * ld;
        for (int64_t p = 0; p < qPanels; ++p) {
            __m256 a[12];
            for (__m256 &x : a)
                x = _mm256_setzero_ps();
            block6x16(kr, 1, qt + p * 16, B, dh, a);
            for (int64_t i = 0; i < 6; ++i) {
                _mm256_storeu_ps(st + (j0 + i) * B + p * 16, _mm256_mul_ps(a[2 * i], vscale));
                _mm256_storeu_ps(st + (j0 + i) * B + p * 16 + 8, _mm256_mul_ps(a[2 * i + 1], vscale));
            }
        }
    }
    // Softmax over the keys, eight queries a vector; the division waits for the sums.
    __m256 mx[B / 8], sum[B / 8];
    // Each query has its own maximum and sum, held in a lane of its group. Subtracting the maximum
    // makes the largest term e^0 = 1, so the exponentials cannot overflow.
    for (int64_t g = 0; g < groups; ++g) {
        mx[g] = _mm256_set1_ps(-3.0e38f);
        sum[g] = _mm256_setzero_ps();
    }
    for (int64_t j = 0; j < m; ++j)
        for (int64_t g = 0; g < groups; ++g)
            mx[g] = _mm256_max_ps(mx[g], _mm256_loadu_ps(st + j * B + 8 * g));
    for (int64_t j = 0; j < m; ++j)
        for (int64_t g = 0; g < groups; ++g) {
            const __m256 e = expAvx2(_mm256_sub_ps(_mm256_loadu_ps(st + j * B + 8 * g), mx[g]));
            _mm256_storeu_ps(st + j * B + 8 * g, e);
            sum[g] = _mm256_add_ps(sum[g], e);
        }
    for (int64_t g = 0; g < groups; ++g)
        _mm256_storeu_ps(den + 8 * g, sum[g]);
    // Weighted values, six queries by sixteen columns at a time, kKeys keys a pass.
    for (int64_t j0 = 0; j0 < m; j0 += kKeys) {
        // 1500 keys make five passes of 256 and one of 220; each pass reuses the same short slice
        // of values for all the queries.
        const int64_t len = std::min(kKeys, m - j0);
        for (int64_t c0 = 0; c0 < dh; c0 += 16)
            for (int64_t p = 0; p < oPanels; ++p) {
                const float *pr[6];
                for (int64_t i = 0; i < 6; ++i)
                    pr[i] = st + j0 * B + p * 6 + i;
                float *o = acc + p * 6 * dh + c0;
                __m256 a[12];
                for (int64_t i = 0; i < 6; ++i) {
                    // The first pass starts from zero, so scratch needs no clearing; later passes
                    // resume from the sums stored by the one before.
                    a[2 * i] = j0 ? _mm256_loadu_ps(o + i * dh) : _mm256_setzero_ps();
                    a[2 * i + 1] = j0 ? _mm256_loadu_ps(o + i * dh + 8) : _mm256_setzero_ps();
                }
                // Panel c0 / 16 holds m rows of 16 floats. With m = 1500, c0 = 32 and j0 = 256,
                // the slice starts at float (2 * 1500 + 256) * 16 = 52096.
                block6x16(pr, B, v + (c0 / 16 * m + j0) * 16, 16, len, a);
                for (int64_t i = 0; i < 6; ++i) {
                    _mm256_storeu_ps(o + i * dh, a[2 * i]);
                    _mm256_storeu_ps(o + i * dh + 8, a[2 * i + 1]);
                }
            }
    }
    // Only the n real rows are normalised and copied out; the sums of rows that merely filled a
    // block stay in scratch.
    for (int64_t i = 0; i < n; ++i) {
        const __m256 inv = _mm256_set1_ps(1.0f / den[i]);
        for (int64_t c = 0; c < dh; c += 8)
            _mm256_storeu_ps(out + i * ld + c, _mm256_mul_ps(_mm256_loadu_ps(acc + i * dh + c), inv));
    }
}

} // namespace
#endif

// Must be true before attendRows is called: the kernel works in whole panels of 16 columns, and
// without x86 attendRows leaves out untouched.
bool attendRowsTakes(int64_t dh)
{
#ifdef WHISPER_X86
    return haveAvx2F16c() && dh % 16 == 0;
#else
    (void)dh;
    return false;
#endif
}

int64_t attendRowsScratch(int64_t m, int64_t dh)
{
    const int64_t B = kAttendRows;
    // In order: transposed queries, scores, sums, denominators. For m = 1500 and dh = 64 that is
    // 3072 + 72000 + 3072 + 48 = 78192 floats.
    return dh * B + (m + 5) / 6 * 6 * B + B * dh + B;
}

void attendRows(const float *q, int64_t n, const float *k, const float *v, int64_t m, int64_t ld, int64_t dh,
                float scale, float *scratch, float *out)
{
#ifdef WHISPER_X86
    attendRowsAvx2(q, n, k, v, m, ld, dh, scale, scratch, out);
#else
    (void)q, (void)n, (void)k, (void)v, (void)m, (void)ld, (void)dh, (void)scale, (void)scratch, (void)out;
#endif
}

void geluRow(float *x, int64_t n)
{
#ifdef WHISPER_X86
    if (haveAvx2F16c())
        return geluAvx2(x, n);
#endif
    for (int64_t i = 0; i < n; ++i)
        x[i] = gelu(x[i]);
}

// Scores {1, 3} become e^-2 = 0.135 and 1, then about 0.119 and 0.881 after division by their sum.
void softmaxRow(float *s, int64_t n)
{
#ifdef WHISPER_X86
    if (haveAvx2F16c())
        return softmaxAvx2(s, n);
#endif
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
    // The widest form whose vector width divides dh wins: on an AVX-512 processor, 64 takes this
    // branch, 24 the AVX2 one and 20 the scalar loop.
    if (kernels::haveAvx512() && dh % 16 == 0)
        return attendHalfAvx512(q, k, v, m, ld, dh, scale, scores, out);
    if (haveAvx2F16c() && dh % 8 == 0)
        return attendHalfAvx2(q, k, v, m, ld, dh, scale, scores, out);
#endif
    attendHalfScalar(q, k, v, m, ld, dh, scale, scores, out);
}

} // namespace engine::whisper::vec
