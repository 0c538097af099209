#include "engine/common/Kernels.h"

#include <algorithm>
#include <atomic>
#include <cpuid.h>
#include <cmath>
#include <limits>
#include <type_traits>
#include <vector>

namespace engine::kernels {

namespace {

const float *halfTable()
{
    static const std::vector<float> table = [] {
        std::vector<float> t(65536);
        for (uint32_t i = 0; i < 65536; ++i)
            t[i] = halfToFloat(uint16_t(i));
        return t;
    }();
    return table.data();
}

inline float h2f(uint16_t h) { return halfTable()[h]; }

float dotF32Row(const void *row, const void *act, int64_t n)
{
    return dotF32(static_cast<const float *>(row), static_cast<const float *>(act), n);
}

float dotF16Row(const void *row, const void *act, int64_t n)
{
    const float *x = static_cast<const float *>(act);
    const float *t = halfTable();
    float s = 0;
    for (int64_t i = 0; i < n; ++i)
        s += t[loadU16(row, i)] * x[i];
    return s;
}

float dotBF16Row(const void *row, const void *act, int64_t n)
{
    const float *x = static_cast<const float *>(act);
    float s = 0;
    for (int64_t i = 0; i < n; ++i)
        s += bf16ToFloat(loadU16(row, i)) * x[i];
    return s;
}

// The 32-element types: each gives the integer products of a block with the activations,
// and whether it has a min term.
struct SQ4_0 {
    using Block = BlockQ4_0;
    static constexpr bool hasMin = false;
    static int products(const Block &w, const int8_t *y)
    {
        int sum = 0;
        for (int j = 0; j < 16; ++j)
            sum += ((w.qs[j] & 0xF) - 8) * y[j] + ((w.qs[j] >> 4) - 8) * y[j + 16];
        return sum;
    }
};
struct SQ4_1 {
    using Block = BlockQ4_1;
    static constexpr bool hasMin = true;
    static int products(const Block &w, const int8_t *y)
    {
        int sum = 0;
        for (int j = 0; j < 16; ++j)
            sum += (w.qs[j] & 0xF) * y[j] + (w.qs[j] >> 4) * y[j + 16];
        return sum;
    }
};
// The 5-bit types: low nibble and high bit, less Offset.
template <class B, int Offset> struct SQ5 {
    using Block = B;
    static constexpr bool hasMin = Offset == 0;
    static int products(const Block &w, const int8_t *y)
    {
        const uint32_t qh = load32(w.qh);
        int sum = 0;
        for (int j = 0; j < 16; ++j) {
            const int x0 = ((w.qs[j] & 0xF) | (((qh >> j) & 1) << 4)) - Offset;
            const int x1 = ((w.qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4)) - Offset;
            sum += x0 * y[j] + x1 * y[j + 16];
        }
        return sum;
    }
};
using SQ5_0 = SQ5<BlockQ5_0, 16>;
using SQ5_1 = SQ5<BlockQ5_1, 0>;
struct SQ8_0 {
    using Block = BlockQ8_0;
    static constexpr bool hasMin = false;
    static int products(const Block &w, const int8_t *y)
    {
        int sum = 0;
        for (int j = 0; j < 32; ++j)
            sum += w.qs[j] * y[j];
        return sum;
    }
};

template <class T> float dot32(const void *row, const void *act, int64_t n)
{
    const auto *w = static_cast<const typename T::Block *>(row);
    const ActQ8 *a = static_cast<const ActQ8 *>(act);
    float s = 0;
    for (int64_t b = 0; b < n / QK; ++b) {
        const int sum = T::products(w[b], a[b].qs);
        if constexpr (T::hasMin)
            s += h2f(w[b].d) * a[b].d * float(sum) + h2f(w[b].m) * a[b].s;
        else
            s += h2f(w[b].d) * a[b].d * float(sum);
    }
    return s;
}

// Q4_K and Q5_K: the same super-block walk; Q5_K adds a fifth bit from qh.
template <class B> float dotQ45_K(const void *row, const void *act, int64_t n)
{
    constexpr bool fiveBit = std::is_same_v<B, BlockQ5_K>;
    const B *w = static_cast<const B *>(row);
    const ActQ8K *a = static_cast<const ActQ8K *>(act);
    float s = 0;
    for (int64_t b = 0; b < n / QKK; ++b) {
        const uint8_t *q = w[b].qs;
        const int8_t *x = a[b].qs;
        int sumi = 0, summ = 0;
        uint8_t u1 = 1, u2 = 2;
        for (int j = 0; j < 8; j += 2, q += 32, x += 64, u1 <<= 2, u2 <<= 2) {
            uint8_t sc0, m0, sc1, m1;
            scaleMinK4(j, w[b].scales, sc0, m0);
            scaleMinK4(j + 1, w[b].scales, sc1, m1);
            int s0 = 0, s1 = 0;
            for (int l = 0; l < 32; ++l) {
                int v0 = q[l] & 0xF, v1 = q[l] >> 4;
                if constexpr (fiveBit) {
                    v0 += (w[b].qh[l] & u1) ? 16 : 0;
                    v1 += (w[b].qh[l] & u2) ? 16 : 0;
                }
                s0 += v0 * x[l];
                s1 += v1 * x[l + 32];
            }
            sumi += sc0 * s0 + sc1 * s1;
            summ += m0 * (a[b].bsums[2 * j] + a[b].bsums[2 * j + 1]) + m1 * (a[b].bsums[2 * j + 2] + a[b].bsums[2 * j + 3]);
        }
        s += a[b].d * (h2f(w[b].d) * float(sumi) - h2f(w[b].dmin) * float(summ));
    }
    return s;
}

float dotQ6_K(const void *row, const void *act, int64_t n)
{
    const BlockQ6_K *w = static_cast<const BlockQ6_K *>(row);
    const ActQ8K *a = static_cast<const ActQ8K *>(act);
    float s = 0;
    for (int64_t b = 0; b < n / QKK; ++b) {
        const uint8_t *ql = w[b].ql, *qh = w[b].qh;
        const int8_t *sc = w[b].scales, *x = a[b].qs;
        int sumi = 0;
        for (int h = 0; h < 2; ++h, ql += 64, qh += 32, sc += 8, x += 128) {
            int g[8] = {};
            for (int l = 0; l < 32; ++l) {
                const int is = l / 16;
                int q[4];
                unpackQ6K(ql, qh, l, q);
                g[is + 0] += q[0] * x[l];
                g[is + 2] += q[1] * x[l + 32];
                g[is + 4] += q[2] * x[l + 64];
                g[is + 6] += q[3] * x[l + 96];
            }
            for (int k = 0; k < 8; ++k)
                sumi += sc[k] * g[k];
        }
        s += a[b].d * h2f(w[b].d) * float(sumi);
    }
    return s;
}

bool detectAvx2()
{
    __builtin_cpu_init();
    // F16C through cpuid: older clang builtins do not know the feature's name.
    unsigned a = 0, b = 0, c = 0, d = 0;
    const bool f16c = __get_cpuid(1, &a, &b, &c, &d) && (c & bit_F16C);
    return __builtin_cpu_supports("avx2") && __builtin_cpu_supports("fma") && f16c;
}

bool detectAvx512()
{
    // The builtins also ask the operating system whether it saves the 512-bit registers.
    return detectAvx2() && __builtin_cpu_supports("avx512f") && __builtin_cpu_supports("avx512bw") &&
           __builtin_cpu_supports("avx512dq") && __builtin_cpu_supports("avx512vl") &&
           __builtin_cpu_supports("avx512vnni");
}

} // namespace

static std::atomic<bool> g_portable{false};

bool cpuHasAvx512()
{
    static const bool yes = detectAvx512();
    return yes;
}

bool haveAvx512()
{
    return cpuHasAvx512() && haveAvx2();
}

DotKFn dotKFor(TensorType type, int count)
{
    if (haveAvx512())
        if (DotKFn f = avx512DotK(type, count))
            return f;
    return haveAvx2() ? avx2DotK(type, count) : nullptr;
}

bool cpuHasAvx2()
{
    static const bool yes = detectAvx2();
    return yes;
}

bool haveAvx2()
{
    return cpuHasAvx2() && !g_portable.load(std::memory_order_relaxed);
}

void forcePortableKernels(bool on)
{
    g_portable.store(on);
}

ActKind actKind(TensorType type)
{
    switch (type) {
    case TensorType::Q4_0:
    case TensorType::Q4_1:
    case TensorType::Q5_0:
    case TensorType::Q5_1:
    case TensorType::Q8_0:
        return ActKind::Q8;
    case TensorType::Q4_K:
    case TensorType::Q5_K:
    case TensorType::Q6_K:
        return ActKind::Q8K;
    default:
        return ActKind::F32;
    }
}

// A NaN or infinite activation makes its block's scale NaN, so the products that use it are
// NaN too (the integer values cannot hold it) and a broken model is seen as one.
inline float nanUnlessFinite(float total, float d)
{
    return std::isfinite(total) ? d : std::numeric_limits<float>::quiet_NaN();
}

void quantizeActQ8(const float *x, ActQ8 *dst, int64_t n)
{
    if (haveAvx2())
        return avx2QuantizeActQ8(x, dst, n);
    for (int64_t b = 0; b < n / QK; ++b, x += QK) {
        float amax = 0, total = 0;
        for (int j = 0; j < QK; ++j) {
            amax = std::max(amax, std::fabs(x[j]));
            total += x[j];
        }
        const float d = nanUnlessFinite(total, amax / 127);
        const float id = d > 0 ? 1.0f / d : 0.0f;
        int sum = 0;
        for (int j = 0; j < QK; ++j) {
            const int q = static_cast<int>(std::lrintf(x[j] * id));
            dst[b].qs[j] = int8_t(q);
            sum += q;
        }
        dst[b].d = d;
        dst[b].s = d * float(sum);
    }
}

void quantizeActQ8K(const float *x, ActQ8K *dst, int64_t n)
{
    if (haveAvx2())
        return avx2QuantizeActQ8K(x, dst, n);
    for (int64_t b = 0; b < n / QKK; ++b, x += QKK) {
        float amax = 0, total = 0;
        for (int j = 0; j < QKK; ++j) {
            amax = std::max(amax, std::fabs(x[j]));
            total += x[j];
        }
        const float d = nanUnlessFinite(total, amax / 127);
        const float id = d > 0 ? 1.0f / d : 0.0f;
        for (int g = 0; g < 16; ++g) {
            int sum = 0;
            for (int j = 0; j < 16; ++j) {
                const int q = static_cast<int>(std::lrintf(x[16 * g + j] * id));
                dst[b].qs[16 * g + j] = int8_t(q);
                sum += q;
            }
            dst[b].bsums[g] = int16_t(sum);
        }
        dst[b].d = d;
    }
}

DotFn scalarDot(TensorType type)
{
    switch (type) {
    case TensorType::F32: return dotF32Row;
    case TensorType::F16: return dotF16Row;
    case TensorType::BF16: return dotBF16Row;
    case TensorType::Q4_0: return dot32<SQ4_0>;
    case TensorType::Q4_1: return dot32<SQ4_1>;
    case TensorType::Q5_0: return dot32<SQ5_0>;
    case TensorType::Q5_1: return dot32<SQ5_1>;
    case TensorType::Q8_0: return dot32<SQ8_0>;
    case TensorType::Q4_K: return dotQ45_K<BlockQ4_K>;
    case TensorType::Q5_K: return dotQ45_K<BlockQ5_K>;
    case TensorType::Q6_K: return dotQ6_K;
    default: return nullptr;
    }
}

DotFn dotFor(TensorType type)
{
    if (haveAvx512())
        if (DotFn f = avx512Dot(type))
            return f;
    if (haveAvx2())
        if (DotFn f = avx2Dot(type))
            return f;
    return scalarDot(type);
}

Dot2Fn dot2For(TensorType type)
{
    return haveAvx2() ? avx2Dot2(type) : nullptr;
}

float dotF32(const float *a, const float *b, int64_t n)
{
    if (haveAvx2())
        return avx2DotF32(a, b, n);
    float s0 = 0, s1 = 0, s2 = 0, s3 = 0;
    int64_t i = 0;
    for (; i + 4 <= n; i += 4) {
        s0 += a[i] * b[i];
        s1 += a[i + 1] * b[i + 1];
        s2 += a[i + 2] * b[i + 2];
        s3 += a[i + 3] * b[i + 3];
    }
    for (; i < n; ++i)
        s0 += a[i] * b[i];
    return (s0 + s1) + (s2 + s3);
}

void axpyF32(float a, const float *x, float *y, int64_t n)
{
    if (haveAvx2())
        return avx2AxpyF32(a, x, y, n);
    for (int64_t i = 0; i < n; ++i)
        y[i] += a * x[i];
}

void axpyF16(float a, const uint16_t *x, float *y, int64_t n)
{
    if (haveAvx2())
        return avx2AxpyF16(a, x, y, n);
    const float *t = halfTable();
    for (int64_t i = 0; i < n; ++i)
        y[i] += a * t[x[i]];
}

void rowDotsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *const *q, int count, int64_t n,
                float scale, float *out, int64_t ldo)
{
    if (haveAvx2())
        return avx2RowDotsF16(rows, stride, len, q, count, n, scale, out, ldo);
    for (int64_t j = 0; j < len; ++j)
        for (int c = 0; c < count; ++c)
            out[c * ldo + j] = dotF16Row(rows + j * stride, q[c], n) * scale;
}

void rowSumsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, int count,
                float *const *y, int64_t n)
{
    if (haveAvx2())
        return avx2RowSumsF16(rows, stride, len, w, ldw, count, y, n);
    for (int64_t j = 0; j < len; ++j)
        for (int c = 0; c < count; ++c)
            axpyF16(w[c * ldw + j], rows + j * stride, y[c], n);
}

void floatsToHalves(const float *x, uint16_t *y, int64_t n)
{
    if (haveAvx2())
        return avx2FloatsToHalves(x, y, n);
    for (int64_t i = 0; i < n; ++i)
        y[i] = floatToHalf(x[i]);
}

} // namespace engine::kernels
