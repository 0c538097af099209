#pragma once
// Small vector kernels of the whisper engine: exp-based activations and the half-precision
// cross-attention rows. Portable code, with an AVX2/F16C path chosen at run time.
#include <cstdint>

namespace engine::whisper::vec {

// e^x for x <= 88, relative error below 2e-7; written so that loops over it vectorise.
inline float fastExp(float in)
{
    // NaN stays NaN (it must not reach the integer conversion below).
    const float x = in > -87.0f ? (in < 88.0f ? in : 88.0f) : -87.0f;
    const float t = x * 1.44269504088896341f; // x / ln 2
    const float fi = float(int32_t(t + (t >= 0 ? 0.5f : -0.5f)));
    const float r = x - fi * 0.693359375f + fi * 2.12194440e-4f;
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * r * r + r + 1.0f;
    union {
        int32_t i;
        float f;
    } u;
    u.i = (int32_t(fi) + 127) << 23;
    return in == in ? p * u.f : in;
}

// GELU, tanh form (within 1e-3 of the erf form).
inline float gelu(float x)
{
    const float u = 0.7978845608f * (x + 0.044715f * x * x * x);
    const float th = 1.0f - 2.0f / (fastExp(2.0f * u) + 1.0f);
    return 0.5f * x * (1.0f + th);
}

void geluRow(float *x, int64_t n);
void softmaxRow(float *s, int64_t n); // in place

// Floats to halves and back.
void toHalf(const float *src, uint16_t *dst, int64_t n);

// Attention of one query row over m half-precision key and value rows (row stride ld),
// head width dh: out = softmax(scale * q K^T) V. scores: m floats of scratch.
void attendHalf(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh,
                float scale, float *scores, float *out);
// Its processor forms (x86 only), entered after a run-time check: AVX2 (dh a multiple of 8)
// and AVX-512 (dh a multiple of 16), which gives the AVX2 form's bits.
void attendHalfAvx2(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh,
                    float scale, float *scores, float *out);
void attendHalfAvx512(const float *q, const uint16_t *k, const uint16_t *v, int64_t m, int64_t ld, int64_t dh,
                      float scale, float *scores, float *out);

// Attention of n <= kAttendRows query rows over m key and value rows, one head of width dh:
// out = softmax(scale * q K^T) V, the scores kept in a block of scratch (attendRowsScratch(m,
// dh) floats). q, k and out rows at stride ld; v in panels of 16 columns, (dh / 16, m, 16).
// Only where attendRowsTakes(dh).
constexpr int64_t kAttendRows = 48;
bool attendRowsTakes(int64_t dh);
int64_t attendRowsScratch(int64_t m, int64_t dh);
void attendRows(const float *q, int64_t n, const float *k, const float *v, int64_t m, int64_t ld, int64_t dh,
                float scale, float *scratch, float *out);

} // namespace engine::whisper::vec
