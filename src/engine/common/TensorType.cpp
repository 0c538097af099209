/*
 * Converts rows of weights between floats and their stored forms, and answers size and name
 * questions about those forms from one static table. A conversion enters through dequantizeRow or
 * quantizeRow, which check the table and the element count, then goes to convertRow, whose Store
 * parameter fixes the direction at compile time. From there blockRow walks fixed-size blocks and
 * elementRow walks single 16-bit values. Each block codec is a deq/quant pair that must agree on
 * bit layout, so a change to one half needs the same change in the other. There is no mutable
 * shared state.
 */
#include "engine/common/TensorType.h"

#include <algorithm>
#include <cmath>
#include <cstring>
#include <limits>
#include <vector>

#include "engine/common/Error.h"
#include "engine/common/Kernels.h"
#include "engine/common/ThreadPool.h"

namespace engine {

using namespace kernels;

namespace {

// Entries are found by their type value, so their order does not matter. blockBytes is the exact
// stored size: Q4_0 takes 2 bytes for d and 16 for 32 four-bit codes, giving 18. The last flag
// must agree with the cases of convertRow; unsupported types stay listed so that rowBytes can
// still size them.
constexpr TensorTypeInfo kTypes[] = {
    {TensorType::F32, "F32", 1, 4, true},
    {TensorType::F16, "F16", 1, 2, true},
    {TensorType::Q4_0, "Q4_0", 32, 18, true},
    {TensorType::Q4_1, "Q4_1", 32, 20, true},
    {TensorType::Q5_0, "Q5_0", 32, 22, true},
    {TensorType::Q5_1, "Q5_1", 32, 24, true},
    {TensorType::Q8_0, "Q8_0", 32, 34, true},
    {TensorType::Q8_1, "Q8_1", 32, 36, false},
    {TensorType::Q2_K, "Q2_K", 256, 84, false},
    {TensorType::Q3_K, "Q3_K", 256, 110, false},
    {TensorType::Q4_K, "Q4_K", 256, 144, true},
    {TensorType::Q5_K, "Q5_K", 256, 176, true},
    {TensorType::Q6_K, "Q6_K", 256, 210, true},
    {TensorType::Q8_K, "Q8_K", 256, 292, false},
    {TensorType::BF16, "BF16", 1, 2, true},
};

// Searches linearly because the type numbers have gaps (3 to 6, 15 to 30) and could not index the
// table directly. The result points into static storage, so it stays valid for the life of the
// program.
const TensorTypeInfo *findInfo(uint32_t raw)
{
    for (const auto &t : kTypes)
        if (static_cast<uint32_t>(t.type) == raw)
            return &t;
    return nullptr;
}

// The throwing form of findInfo, for the conversions, which cannot go on without a block size.
const TensorTypeInfo &infoOf(TensorType type)
{
    const TensorTypeInfo *i = findInfo(static_cast<uint32_t>(type));
    if (!i)
        throw Error("unknown tensor type " + std::to_string(static_cast<uint32_t>(type)));
    return *i;
}

inline int nearestInt(float f) { return static_cast<int>(std::lrintf(f)); }

// The value of largest magnitude among 32 (its sign kept; the first one on ties).
float largestMagnitude(const float *x)
{
    float amax = 0, max = 0;
    for (int j = 0; j < 32; ++j)
        if (std::fabs(x[j]) > amax) {
            amax = std::fabs(x[j]);
            max = x[j];
        }
    // For a block of zeros this is 0, which makes the callers' d zero and selects their id = 0
    // path.
    return max;
}

// --- reference dequantisation, one block each ---

void deqQ4_0(const BlockQ4_0 &b, float *y)
{
    const float d = halfToFloat(b.d);
    for (int j = 0; j < 16; ++j) {
        // Byte j holds element j in its low nibble and element j + 16 in its high one, not two
        // neighbours. Codes 0..15 stand for -8..7 steps of d.
        y[j] = float((b.qs[j] & 0xF) - 8) * d;
        y[j + 16] = float((b.qs[j] >> 4) - 8) * d;
    }
}

void deqQ4_1(const BlockQ4_1 &b, float *y)
{
    const float d = halfToFloat(b.d), m = halfToFloat(b.m);
    for (int j = 0; j < 16; ++j) {
        // The codes are unsigned here: m is the block's minimum, so code 0 gives m and code 15
        // gives m + 15 * d.
        y[j] = float(b.qs[j] & 0xF) * d + m;
        y[j + 16] = float(b.qs[j] >> 4) * d + m;
    }
}

void deqQ5_0(const BlockQ5_0 &b, float *y)
{
    const float d = halfToFloat(b.d);
    const uint32_t qh = load32(b.qh);
    for (int j = 0; j < 16; ++j) {
        // The fifth bit of each code lives apart in qh: bit j for element j and bit j + 16 for
        // element j + 16. Code 21, for example, is nibble 5 plus a set bit, and decodes below to
        // (21 - 16) * d = 5 * d.
        const int x0 = (b.qs[j] & 0xF) | (((qh >> j) & 1) << 4);
        const int x1 = (b.qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
        y[j] = float(x0 - 16) * d;
        y[j + 16] = float(x1 - 16) * d;
    }
}

void deqQ5_1(const BlockQ5_1 &b, float *y)
{
    const float d = halfToFloat(b.d), m = halfToFloat(b.m);
    const uint32_t qh = load32(b.qh);
    for (int j = 0; j < 16; ++j) {
        // Same bit layout as Q5_0, but the code is not centred: 0..31 count steps of d upwards
        // from m.
        const int x0 = (b.qs[j] & 0xF) | (((qh >> j) & 1) << 4);
        const int x1 = (b.qs[j] >> 4) | (((qh >> (j + 16)) & 1) << 4);
        y[j] = float(x0) * d + m;
        y[j + 16] = float(x1) * d + m;
    }
}

void deqQ8_0(const BlockQ8_0 &b, float *y)
{
    const float d = halfToFloat(b.d);
    // The codes are signed bytes, so no offset is removed.
    for (int j = 0; j < 32; ++j)
        y[j] = float(b.qs[j]) * d;
}

void deqQ4_K(const BlockQ4_K &b, float *y)
{
    const float d = halfToFloat(b.d), dmin = halfToFloat(b.dmin);
    const uint8_t *q = b.qs;
    // Each turn covers two sub-blocks of 32 that share 32 bytes: low nibbles belong to sub-block
    // is, high nibbles to is + 1.
    for (int j = 0, is = 0; j < QKK; j += 64, is += 2, q += 32) {
        uint8_t sc, m;
        scaleMinK4(is, b.scales, sc, m);
        const float d1 = d * sc, m1 = dmin * m;
        scaleMinK4(is + 1, b.scales, sc, m);
        const float d2 = d * sc, m2 = dmin * m;
        for (int l = 0; l < 32; ++l) {
            // The min is stored negated, as a magnitude that is never below zero, hence the
            // subtraction.
            y[j + l] = d1 * float(q[l] & 0xF) - m1;
            y[j + 32 + l] = d2 * float(q[l] >> 4) - m2;
        }
    }
}

void deqQ5_K(const BlockQ5_K &b, float *y)
{
    const float d = halfToFloat(b.d), dmin = halfToFloat(b.dmin);
    const uint8_t *ql = b.qs;
    uint8_t u1 = 1, u2 = 2;
    // qh does not advance with ql: its 32 bytes serve all 256 elements, and the masks move up two
    // bits per turn instead. u1 runs through 1, 4, 16, 64 and u2 through 2, 8, 32, 128, one bit
    // for each of the eight sub-blocks.
    for (int j = 0, is = 0; j < QKK; j += 64, is += 2, ql += 32, u1 <<= 2, u2 <<= 2) {
        uint8_t sc, m;
        scaleMinK4(is, b.scales, sc, m);
        const float d1 = d * sc, m1 = dmin * m;
        scaleMinK4(is + 1, b.scales, sc, m);
        const float d2 = d * sc, m2 = dmin * m;
        for (int l = 0; l < 32; ++l) {
            y[j + l] = d1 * float((ql[l] & 0xF) + ((b.qh[l] & u1) ? 16 : 0)) - m1;
            y[j + 32 + l] = d2 * float((ql[l] >> 4) + ((b.qh[l] & u2) ? 16 : 0)) - m2;
        }
    }
}

void deqQ6_K(const BlockQ6_K &b, float *y)
{
    const float d = halfToFloat(b.d);
    const uint8_t *ql = b.ql, *qh = b.qh;
    const int8_t *sc = b.scales;
    for (int n = 0; n < QKK; n += 128, y += 128, ql += 64, qh += 32, sc += 8) {
        for (int l = 0; l < 32; ++l) {
            // Scales cover 16 elements each, while the four interleaved runs are 32 long, so each
            // run uses two neighbouring scales. With l = 20, is = 1: y[20] takes sc[1] and y[52]
            // takes sc[3], which is 52 / 16.
            const int is = l / 16;
            int q[4];
            unpackQ6K(ql, qh, l, q);
            y[l] = d * sc[is + 0] * q[0];
            y[l + 32] = d * sc[is + 2] * q[1];
            y[l + 64] = d * sc[is + 4] * q[2];
            y[l + 96] = d * sc[is + 6] * q[3];
        }
    }
}

// --- reference quantisation ---

void quantQ4_0(const float *x, BlockQ4_0 &b)
{
    const float max = largestMagnitude(x);
    // Dividing by -8 gives the largest value code 0, the end of the range that reaches a full 8
    // steps. With max = 4, d is -0.5: 4 maps to -8 + 8 = 0 and decodes exactly, while -4 would map
    // to 16, is clamped to 15 and decodes to -3.5.
    const float d = max / -8;
    // A zero d would divide by zero; with id = 0 every code becomes 8, which decodes to 0.
    const float id = d ? 1.0f / d : 0.0f;
    b.d = floatToHalf(d);
    for (int j = 0; j < 16; ++j) {
        const int a = std::min(15, std::max(0, nearestInt(x[j] * id) + 8));
        const int c = std::min(15, std::max(0, nearestInt(x[j + 16] * id) + 8));
        b.qs[j] = uint8_t(a | (c << 4));
    }
}

void quantQ4_1(const float *x, BlockQ4_1 &b)
{
    const float mn = *std::min_element(x, x + 32), mx = *std::max_element(x, x + 32);
    const float d = (mx - mn) / 15;
    // A constant block has d = 0; all codes are then 0 and decode to m alone.
    const float id = d ? 1.0f / d : 0.0f;
    b.d = floatToHalf(d);
    b.m = floatToHalf(mn);
    for (int j = 0; j < 16; ++j) {
        const int a = std::min(15, std::max(0, nearestInt((x[j] - mn) * id)));
        const int c = std::min(15, std::max(0, nearestInt((x[j + 16] - mn) * id)));
        b.qs[j] = uint8_t(a | (c << 4));
    }
}

void quantQ5_0(const float *x, BlockQ5_0 &b)
{
    const float max = largestMagnitude(x);
    // As in quantQ4_0 with 16 steps on the long side: the value of largest magnitude gets code 0.
    const float d = max / -16;
    const float id = d ? 1.0f / d : 0.0f;
    b.d = floatToHalf(d);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        const int a = std::min(31, std::max(0, nearestInt(x[j] * id) + 16));
        const int c = std::min(31, std::max(0, nearestInt(x[j + 16] * id) + 16));
        b.qs[j] = uint8_t((a & 0xF) | ((c & 0xF) << 4));
        // Bits 0-3 went into the nibbles above; bit 4 is gathered here in the positions deqQ5_0
        // reads.
        qh |= uint32_t((a >> 4) & 1) << j;
        qh |= uint32_t((c >> 4) & 1) << (j + 16);
    }
    std::memcpy(b.qh, &qh, 4);
}

void quantQ5_1(const float *x, BlockQ5_1 &b)
{
    const float mn = *std::min_element(x, x + 32), mx = *std::max_element(x, x + 32);
    // 31 steps span the 32 codes, so the minimum gets code 0 and the maximum code 31.
    const float d = (mx - mn) / 31;
    const float id = d ? 1.0f / d : 0.0f;
    b.d = floatToHalf(d);
    b.m = floatToHalf(mn);
    uint32_t qh = 0;
    for (int j = 0; j < 16; ++j) {
        const int a = std::min(31, std::max(0, nearestInt((x[j] - mn) * id)));
        const int c = std::min(31, std::max(0, nearestInt((x[j + 16] - mn) * id)));
        b.qs[j] = uint8_t((a & 0xF) | ((c & 0xF) << 4));
        qh |= uint32_t((a >> 4) & 1) << j;
        qh |= uint32_t((c >> 4) & 1) << (j + 16);
    }
    std::memcpy(b.qh, &qh, 4);
}

void quantQ8_0(const float *x, BlockQ8_0 &b)
{
    float amax = 0;
    for (int j = 0; j < 32; ++j)
        amax = std::max(amax, std::fabs(x[j]));
    // Scaling by 127 rather than 128 keeps the codes symmetric, from -127 to 127, so both signs of
    // the largest magnitude fit in int8_t.
    const float d = amax / 127;
    const float id = d ? 1.0f / d : 0.0f;
    b.d = floatToHalf(d);
    for (int j = 0; j < 32; ++j)
        b.qs[j] = int8_t(nearestInt(x[j] * id));
}

// Super-block scales of the 4/5-bit K types: 8 sub-blocks of 32 with a scale and a min each,
// both stored in 6 bits relative to the block's d and dmin.
template <int Levels>
void kScales(const float *x, float &d, float &dmin, uint8_t *scales, uint8_t L[256])
{
    // Works in two passes: first a scale and min per sub-block are fitted and rounded to 6 bits,
    // then the codes in L are chosen against those rounded values. Levels is the highest code, 15
    // or 31.
    float sub[8], mins[8];
    for (int j = 0; j < 8; ++j) {
        const float *v = x + 32 * j;
        // Capping the minimum at 0 keeps mins non-negative, as the unsigned 6-bit field requires.
        // A sub-block of positive values therefore uses a min of 0.
        const float mn = std::min(0.0f, *std::min_element(v, v + 32));
        const float mx = *std::max_element(v, v + 32);
        sub[j] = (mx - mn) / Levels;
        mins[j] = -mn;
    }
    const float maxScale = *std::max_element(sub, sub + 8);
    const float maxMin = *std::max_element(mins, mins + 8);
    d = maxScale / 63;
    dmin = maxMin / 63;
    uint8_t ls[8], lm[8];
    for (int j = 0; j < 8; ++j) {
        // The largest scale maps to 63 and the others in proportion; a scale far below the largest
        // can round to 0.
        ls[j] = uint8_t(std::min(63, d ? nearestInt(sub[j] / d) : 0));
        lm[j] = uint8_t(std::min(63, dmin ? nearestInt(mins[j] / dmin) : 0));
    }
    // d and dmin are stored as halves: quantise against the rounded values.
    d = halfToFloat(floatToHalf(d));
    // After this both values are exactly representable as halves, so the callers' floatToHalf
    // stores them without further loss.
    dmin = halfToFloat(floatToHalf(dmin));
    // Sub-blocks 0-3 must come first: they assign the bytes whose top two bits sub-blocks 4-7 then
    // OR into. For example ls[4] = 45 puts its low nibble 13 in scales[8] and its upper bits, 2,
    // in scales[0] as 0x80.
    for (int j = 0; j < 8; ++j) {
        if (j < 4) {
            scales[j] = ls[j];
            scales[j + 4] = lm[j];
        } else {
            scales[j + 4] = uint8_t((ls[j] & 0xF) | ((lm[j] & 0xF) << 4));
            scales[j - 4] |= uint8_t((ls[j] >> 4) << 6);
            scales[j] |= uint8_t((lm[j] >> 4) << 6);
        }
    }
    for (int j = 0; j < 8; ++j) {
        uint8_t sc, m;
        // Reads the scales back through the same unpacking as the decoders, so the codes fit what
        // decoding will really use.
        scaleMinK4(j, scales, sc, m);
        const float ds = d * sc, dm = dmin * m;
        for (int l = 0; l < 32; ++l) {
            // A scale that rounded to 0 would divide by zero; its codes become 0 and decode to
            // -dm. The clamp below catches values that a rounded-down scale pushes past Levels.
            const int q = ds ? nearestInt((x[32 * j + l] + dm) / ds) : 0;
            L[32 * j + l] = uint8_t(std::min(Levels, std::max(0, q)));
        }
    }
}

void quantQ4_K(const float *x, BlockQ4_K &b)
{
    std::memset(&b, 0, sizeof b);
    float d, dmin;
    uint8_t L[256];
    kScales<15>(x, d, dmin, b.scales, L);
    b.d = floatToHalf(d);
    b.dmin = floatToHalf(dmin);
    // Mirrors deqQ4_K: bytes 32..63, say, hold elements 64..95 in the low nibbles and 96..127 in
    // the high ones.
    for (int j = 0; j < QKK; j += 64)
        for (int l = 0; l < 32; ++l)
            b.qs[j / 2 + l] = uint8_t(L[j + l] | (L[j + 32 + l] << 4));
}

void quantQ5_K(const float *x, BlockQ5_K &b)
{
    // The high bits are only ever ORed into qh below, so the block has to start at zero.
    std::memset(&b, 0, sizeof b);
    float d, dmin;
    uint8_t L[256];
    kScales<31>(x, d, dmin, b.scales, L);
    b.d = floatToHalf(d);
    b.dmin = floatToHalf(dmin);
    uint8_t u1 = 1, u2 = 2;
    for (int j = 0; j < QKK; j += 64, u1 <<= 2, u2 <<= 2)
        for (int l = 0; l < 32; ++l) {
            const int a = L[j + l], c = L[j + 32 + l];
            b.qs[j / 2 + l] = uint8_t((a & 0xF) | ((c & 0xF) << 4));
            if (a & 16)
                b.qh[l] |= u1;
            if (c & 16)
                b.qh[l] |= u2;
        }
}

void quantQ6_K(const float *x, BlockQ6_K &b)
{
    std::memset(&b, 0, sizeof b);
    float sub[16];
    for (int j = 0; j < 16; ++j) {
        float amax = 0;
        for (int l = 0; l < 16; ++l)
            amax = std::max(amax, std::fabs(x[16 * j + l]));
        // Dividing by 31, not 32, lets the largest magnitude fit with either sign.
        sub[j] = amax / 31;
    }
    const float maxScale = *std::max_element(sub, sub + 16);
    float d = maxScale / 127;
    b.d = floatToHalf(d);
    // d is rounded to a half before the sub-block scales are derived, so they make up for part of
    // its rounding error.
    d = halfToFloat(b.d);
    uint8_t L[256];
    for (int j = 0; j < 16; ++j) {
        b.scales[j] = int8_t(std::min(127, d ? nearestInt(sub[j] / d) : 0));
        const float ds = d * b.scales[j];
        for (int l = 0; l < 16; ++l) {
            const int q = ds ? nearestInt(x[16 * j + l] / ds) : 0;
            // The code is kept within -32..31 and stored with 32 added, as 0..63. The clamp
            // matters when a scale rounds down: a ratio of 1.4 stored as 1 turns a peak of 31
            // steps into 43.
            L[16 * j + l] = uint8_t(std::min(31, std::max(-32, q)) + 32);
        }
    }
    for (int n = 0; n < QKK; n += 128) {
        uint8_t *ql = b.ql + n / 2, *qh = b.qh + n / 4;
        for (int l = 0; l < 32; ++l) {
            const uint8_t q1 = L[n + l], q2 = L[n + l + 32], q3 = L[n + l + 64], q4 = L[n + l + 96];
            // Elements l and l + 64 share a byte, as do l + 32 and l + 96; their top two bits are
            // collected in qh[l], lowest run first. An element of -5 steps has code 27, split into
            // 11 here and 1 in qh.
            ql[l] = uint8_t((q1 & 0xF) | ((q3 & 0xF) << 4));
            ql[l + 32] = uint8_t((q2 & 0xF) | ((q4 & 0xF) << 4));
            qh[l] = uint8_t((q1 >> 4) | ((q2 >> 4) << 2) | ((q3 >> 4) << 4) | ((q4 >> 4) << 6));
        }
    }
}

// Rows of the block types between their storage and floats: Store picks the direction.
template <bool Store, class B, void (*Deq)(const B &, float *), void (*Quant)(const float *, B &), int N>
void blockRow(const void *src, void *dst, int64_t n)
{
    // Only whole blocks are converted; a remainder would be dropped silently, which is why the
    // public functions reject such an n first.
    for (int64_t i = 0; i < n / N; ++i) {
        if constexpr (Store)
            Quant(static_cast<const float *>(src) + i * N, static_cast<B *>(dst)[i]);
        else
            Deq(static_cast<const B *>(src)[i], static_cast<float *>(dst) + i * N);
    }
}

// The same for the types stored one element at a time.
template <bool Store, class T, float (*Load)(T), T (*Save)(float)>
void elementRow(const void *src, void *dst, int64_t n)
{
    for (int64_t i = 0; i < n; ++i) {
        // The stored side may sit at any address (ggml whisper files do not align tensors).
        if constexpr (Store) {
            // The float side is indexed directly and so must be properly aligned; only the stored
            // side goes through memcpy.
            const T v = Save(static_cast<const float *>(src)[i]);
            std::memcpy(static_cast<uint8_t *>(dst) + i * int64_t(sizeof(T)), &v, sizeof(T));
        } else {
            T v;
            std::memcpy(&v, static_cast<const uint8_t *>(src) + i * int64_t(sizeof(T)), sizeof(T));
            static_cast<float *>(dst)[i] = Load(v);
        }
    }
}

// A row converted either way; false for a type without a conversion.
template <bool Store>
bool convertRow(TensorType type, const void *src, void *dst, int64_t n)
{
    switch (type) {
    // Storage and floats are the same bytes, so one copy serves both directions.
    case TensorType::F32: std::memcpy(dst, src, size_t(n) * 4); return true;
    case TensorType::F16: elementRow<Store, uint16_t, halfToFloat, floatToHalf>(src, dst, n); return true;
    case TensorType::BF16: elementRow<Store, uint16_t, bf16ToFloat, floatToBf16>(src, dst, n); return true;
    case TensorType::Q4_0: blockRow<Store, BlockQ4_0, deqQ4_0, quantQ4_0, 32>(src, dst, n); return true;
    case TensorType::Q4_1: blockRow<Store, BlockQ4_1, deqQ4_1, quantQ4_1, 32>(src, dst, n); return true;
    case TensorType::Q5_0: blockRow<Store, BlockQ5_0, deqQ5_0, quantQ5_0, 32>(src, dst, n); return true;
    case TensorType::Q5_1: blockRow<Store, BlockQ5_1, deqQ5_1, quantQ5_1, 32>(src, dst, n); return true;
    case TensorType::Q8_0: blockRow<Store, BlockQ8_0, deqQ8_0, quantQ8_0, 32>(src, dst, n); return true;
    case TensorType::Q4_K: blockRow<Store, BlockQ4_K, deqQ4_K, quantQ4_K, 256>(src, dst, n); return true;
    case TensorType::Q5_K: blockRow<Store, BlockQ5_K, deqQ5_K, quantQ5_K, 256>(src, dst, n); return true;
    case TensorType::Q6_K: blockRow<Store, BlockQ6_K, deqQ6_K, quantQ6_K, 256>(src, dst, n); return true;
    default: return false;
    }
}

} // namespace

// --- conversions ---

float halfToFloat(uint16_t h)
{
    const uint32_t sign = uint32_t(h & 0x8000) << 16;
    const uint32_t exp = (h >> 10) & 0x1F;
    uint32_t mant = h & 0x3FF;
    uint32_t bits;
    if (exp == 0) {
        if (mant == 0) {
            bits = sign;
        } else { // subnormal: normalise
            // A subnormal is mant * 2^-24. Shifting until the implicit bit appears counts the
            // exponent down: 0x0001 takes ten shifts, so e = 9 and the exponent field is 112 - 9 =
            // 103, which is 2^-24. The implicit bit is then masked off.
            int e = -1;
            do {
                ++e;
                mant <<= 1;
            } while (!(mant & 0x400));
            bits = sign | uint32_t(127 - 15 - e) << 23 | (mant & 0x3FF) << 13;
        }
    } else if (exp == 31) {
        // A zero mantissa gives infinity; otherwise the NaN keeps its payload in the top mantissa
        // bits.
        bits = sign | 0x7F800000u | mant << 13;
    } else {
        // Moves the exponent from bias 15 to bias 127: 0x3C00 has exponent 15, which becomes 127,
        // the float 1.0.
        bits = sign | (exp + 127 - 15) << 23 | mant << 13;
    }
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToHalf(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    const uint32_t sign = (x >> 16) & 0x8000;
    const uint32_t absx = x & 0x7FFFFFFF;
    // NaN must be tested before the overflow check, whose comparison it would also pass and so
    // come out as infinity.
    if (absx > 0x7F800000)
        return uint16_t(sign | 0x7E00); // NaN
    // The bound is 65520, halfway between the largest half, 65504, and 65536; the tie goes to
    // infinity.
    if (absx >= 0x477FF000)              // rounds to infinity
        return uint16_t(sign | 0x7C00);
    if (absx < 0x38800000) { // subnormal half or zero
        // Below 2^-25, half the smallest subnormal, everything rounds to a signed zero. This also
        // keeps total within 14..24, so the shifts below are valid.
        if (absx < 0x33000000)
            return uint16_t(sign);
        const uint32_t e = absx >> 23;
        const uint32_t m = (absx & 0x7FFFFF) | 0x800000;
        const uint32_t total = 126 - e; // half subnormal = m * 2^(e - 126) in units of 2^-24
        uint32_t r = m >> total;
        const uint32_t rem = m & ((1u << total) - 1);
        const uint32_t half = 1u << (total - 1);
        // Rounds to nearest, ties to even. A carry out of the mantissa gives 0x400, which is the
        // smallest normal half, so no special case is needed.
        if (rem > half || (rem == half && (r & 1)))
            ++r;
        return uint16_t(sign | r);
    }
    // Drops 13 mantissa bits and rebias the exponent in one subtraction: 1.0 is 0x3F800000, which
    // gives 0x1FC00 - 0x1C000 = 0x3C00. A rounding carry below moves correctly into the exponent.
    uint32_t r = ((absx >> 13) - ((127 - 15) << 10));
    const uint32_t rem = absx & 0x1FFF;
    if (rem > 0x1000 || (rem == 0x1000 && (r & 1)))
        ++r;
    return uint16_t(sign | r);
}

float bf16ToFloat(uint16_t h)
{
    // A bfloat16 is the upper half of a float, so widening is exact.
    const uint32_t bits = uint32_t(h) << 16;
    float f;
    std::memcpy(&f, &bits, 4);
    return f;
}

uint16_t floatToBf16(float f)
{
    uint32_t x;
    std::memcpy(&x, &f, 4);
    // NaN is handled apart because the rounding could carry out of its exponent; setting 0x40
    // keeps the mantissa nonzero when the low bits are cut off.
    if ((x & 0x7FFFFFFF) > 0x7F800000)
        return uint16_t((x >> 16) | 0x40);
    // Adding 0x7FFF plus the lowest kept bit carries on a tie only if that bit is odd: a remainder
    // of 0x8000 reaches 0xFFFF when even and 0x10000 when odd.
    return uint16_t((x + 0x7FFF + ((x >> 16) & 1)) >> 16);
}

// --- type info ---

std::optional<TensorTypeInfo> tensorTypeInfo(uint32_t rawType)
{
    if (const TensorTypeInfo *i = findInfo(rawType))
        return *i;
    return std::nullopt;
}

const char *tensorTypeName(TensorType type)
{
    // Falls back to a fixed string instead of throwing, so it can be used for types outside the
    // table.
    const TensorTypeInfo *i = findInfo(static_cast<uint32_t>(type));
    return i ? i->name : "unknown";
}

std::optional<size_t> rowBytes(TensorType type, int64_t n)
{
    const TensorTypeInfo *i = findInfo(static_cast<uint32_t>(type));
    if (!i || n < 0 || n % i->blockElements != 0)
        return std::nullopt;
    const uint64_t blocks = uint64_t(n / i->blockElements);
    // Checked before multiplying so that the product cannot wrap. For example 512 elements of Q4_K
    // are 2 blocks, or 288 bytes.
    if (blocks > std::numeric_limits<uint64_t>::max() / uint64_t(i->blockBytes))
        return std::nullopt;
    const uint64_t bytes = blocks * uint64_t(i->blockBytes);
    // Sizes above half the range of size_t also count as overflow.
    if (bytes > std::numeric_limits<size_t>::max() / 2)
        return std::nullopt;
    return size_t(bytes);
}

void dequantizeRow(TensorType type, const void *src, float *dst, int64_t n)
{
    const TensorTypeInfo &info = infoOf(type);
    if (!info.supported || n % info.blockElements != 0)
        throw Error(std::string("cannot convert a row of ") + info.name + " with " + std::to_string(n) + " elements");
    // Reached only if the table marks a type as supported but convertRow has no case for it.
    if (!convertRow<false>(type, src, dst, n))
        throw Error(std::string("cannot convert ") + info.name);
}

void quantizeRow(TensorType type, const float *src, void *dst, int64_t n)
{
    // Throws for an unknown type before its block size is used in the check below.
    const TensorTypeInfo &info = infoOf(type);
    if (!info.supported || n % info.blockElements != 0)
        throw Error(std::string("cannot store a row of ") + std::to_string(n) + " elements as " + info.name);
    if (!convertRow<true>(type, src, dst, n))
        throw Error(std::string("cannot store ") + info.name);
}

} // namespace engine
