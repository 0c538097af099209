#pragma once
// Internal block layouts and row kernels behind matmul. Not part of the public interface.
#include <cstddef>
#include <cstdint>
#include <cstring>

#include "engine/common/TensorType.h"

namespace engine::kernels {

constexpr int QK = 32;   // elements per block of the 32-element types
constexpr int QKK = 256; // elements per super-block of the K types

// Element i of a row of 16-bit values at any address (ggml whisper files do not align
// their tensors).
inline uint16_t loadU16(const void *row, int64_t i)
{
    uint16_t v;
    std::memcpy(&v, static_cast<const uint8_t *>(row) + 2 * i, 2);
    return v;
}

#pragma pack(push, 1)
struct BlockQ4_0 { uint16_t d; uint8_t qs[16]; };
struct BlockQ4_1 { uint16_t d, m; uint8_t qs[16]; };
struct BlockQ5_0 { uint16_t d; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ5_1 { uint16_t d, m; uint8_t qh[4]; uint8_t qs[16]; };
struct BlockQ8_0 { uint16_t d; int8_t qs[32]; };
struct BlockQ4_K { uint16_t d, dmin; uint8_t scales[12]; uint8_t qs[128]; };
struct BlockQ5_K { uint16_t d, dmin; uint8_t scales[12]; uint8_t qh[32]; uint8_t qs[128]; };
struct BlockQ6_K { uint8_t ql[128]; uint8_t qh[64]; int8_t scales[16]; uint16_t d; };
#pragma pack(pop)
static_assert(sizeof(BlockQ4_0) == 18 && sizeof(BlockQ4_1) == 20 && sizeof(BlockQ5_0) == 22);
static_assert(sizeof(BlockQ5_1) == 24 && sizeof(BlockQ8_0) == 34);
static_assert(sizeof(BlockQ4_K) == 144 && sizeof(BlockQ5_K) == 176 && sizeof(BlockQ6_K) == 210);

// Activations quantised for the dot kernels (in memory only).
struct ActQ8 {          // 32 elements
    float d;            // scale
    float s;            // d * sum(qs)
    int8_t qs[32];
};
struct ActQ8K {         // 256 elements
    float d;
    int16_t bsums[16];  // sums of qs over each run of 16
    int8_t qs[256];
};

// Blocks of 32 columns of eight rows, as PackedMatrix stores them: q[32c + 4r + k] is byte
// 4c + k of row r's block (c < 4 for the 4- and 5-bit types, c < 8 for Q8_0), and bit 2c + h
// of hb[4r + k] is row r's fifth bit of element 16h + 4c + k (one shift and mask give the
// fifth bits of a whole run).
struct PackedQ4_0x8 { uint16_t d[8]; uint8_t q[128]; };
struct PackedQ4_1x8 { uint16_t d[8], m[8]; uint8_t q[128]; };
struct PackedQ5_0x8 { uint16_t d[8]; uint8_t hb[32]; uint8_t q[128]; };
struct PackedQ5_1x8 { uint16_t d[8], m[8]; uint8_t hb[32]; uint8_t q[128]; };
struct PackedQ8_0x8 { uint16_t d[8]; int8_t q[256]; };
static_assert(sizeof(PackedQ4_0x8) == 8 * sizeof(BlockQ4_0) && sizeof(PackedQ4_1x8) == 8 * sizeof(BlockQ4_1));
static_assert(sizeof(PackedQ5_0x8) == 8 * sizeof(BlockQ5_0) && sizeof(PackedQ5_1x8) == 8 * sizeof(BlockQ5_1));
static_assert(sizeof(PackedQ8_0x8) == 8 * sizeof(BlockQ8_0));

// One packed group of eight rows against acts[0..count) (count 1..4, each `blocks` ActQ8
// blocks): y[j * ldy + r] = row r . acts[j].
constexpr int kPackedMaxActs = 4;
using PackedFn = void (*)(const uint8_t *group, int64_t blocks, const ActQ8 *const *acts, float *y, int64_t ldy);
PackedFn avx2Packed(TensorType type, int count); // null for types without packed kernels

// One K-type row against acts[0..count) (count 1..4): out[j] = row . acts[j].
using DotKFn = void (*)(const void *row, const ActQ8K *const *acts, int64_t n, float *out);
DotKFn avx2DotK(TensorType type, int count); // null for other types
DotKFn avx512DotK(TensorType type, int count); // the same bits; null for types without one
// The processor's fastest form (null for types without a K kernel).
DotKFn dotKFor(TensorType type, int count);

// Which activation layout a weight type is dotted against.
enum class ActKind { F32, Q8, Q8K };
ActKind actKind(TensorType type);

void quantizeActQ8(const float *x, ActQ8 *dst, int64_t n);
void quantizeActQ8K(const float *x, ActQ8K *dst, int64_t n);
void avx2QuantizeActQ8(const float *x, ActQ8 *dst, int64_t n);
void avx2QuantizeActQ8K(const float *x, ActQ8K *dst, int64_t n);

// Dot of one stored row with one activation row (already in the layout actKind names).
using DotFn = float (*)(const void *row, const void *act, int64_t n);
DotFn scalarDot(TensorType type);
DotFn avx2Dot(TensorType type); // null for types without an AVX2 kernel
DotFn avx512Dot(TensorType type); // the AVX2 kernel's bits; null for types without one

// Two rows at once (out[0], out[1]); null where the type has no such kernel.
using Dot2Fn = void (*)(const void *row0, const void *row1, const void *act, int64_t n, float *out);
Dot2Fn avx2Dot2(TensorType type);
Dot2Fn dot2For(TensorType type);

// Selected once, by what the processor supports.
DotFn dotFor(TensorType type);
bool haveAvx2();
// The processor has AVX2, FMA and F16C (whatever forcePortableKernels says).
bool cpuHasAvx2();
// The processor has AVX-512 F, BW, DQ, VL and VNNI besides AVX2 (whatever forcePortableKernels says).
bool cpuHasAvx512();
bool haveAvx512();
// Tests run the portable kernels on processors that have AVX2 too.
void forcePortableKernels(bool on);

// Dot and a*x+y on float vectors, for attention and the like.
float dotF32(const float *a, const float *b, int64_t n);
void axpyF32(float a, const float *x, float *y, int64_t n);
float avx2DotF32(const float *a, const float *b, int64_t n);
void avx2AxpyF32(float a, const float *x, float *y, int64_t n);

// Attention over half-precision rows (keys or values, `stride` halves apart), for count <=
// kMaxHeads heads that share them; each row is read once for all heads:
//   out[c * ldo + j] = (row j . q[c]) * scale                    for j < len
//   y[c] += sum over j < len of w[c * ldw + j] * row j           (rows taken in order)
// One head gives the bits of dotFor(F16) and of axpyF16 row by row.
constexpr int kMaxHeads = 8;
void rowDotsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *const *q, int count, int64_t n,
                float scale, float *out, int64_t ldo);
void rowSumsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, int count,
                float *const *y, int64_t n);
void avx2RowDotsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *const *q, int count, int64_t n,
                    float scale, float *out, int64_t ldo);
void avx2RowSumsF16(const uint16_t *rows, int64_t stride, int64_t len, const float *w, int64_t ldw, int count,
                    float *const *y, int64_t n);

// Half-precision vectors: y += a * x, and floats stored as halves (round to nearest even).
void axpyF16(float a, const uint16_t *x, float *y, int64_t n);
void floatsToHalves(const float *x, uint16_t *y, int64_t n);
void avx2AxpyF16(float a, const uint16_t *x, float *y, int64_t n);
void avx2FloatsToHalves(const float *x, uint16_t *y, int64_t n);

// Scale and min of sub-block j of a K-type super-block (6-bit packed).
inline void scaleMinK4(int j, const uint8_t *q, uint8_t &sc, uint8_t &m)
{
    if (j < 4) {
        sc = q[j] & 63;
        m = q[j + 4] & 63;
    } else {
        sc = (q[j + 4] & 0xF) | ((q[j - 4] >> 6) << 4);
        m = (q[j + 4] >> 4) | ((q[j] >> 6) << 4);
    }
}

// Four bytes as stored (the high bits of the 5-bit types).
inline uint32_t load32(const uint8_t *p)
{
    uint32_t v;
    std::memcpy(&v, p, 4);
    return v;
}

// The four signed 6-bit values at position l of a Q6_K half (ql: 64 bytes, qh: 32 bytes),
// for the runs at 0, 32, 64 and 96.
inline void unpackQ6K(const uint8_t *ql, const uint8_t *qh, int l, int q[4])
{
    q[0] = int((ql[l] & 0xF) | (((qh[l] >> 0) & 3) << 4)) - 32;
    q[1] = int((ql[l + 32] & 0xF) | (((qh[l] >> 2) & 3) << 4)) - 32;
    q[2] = int((ql[l] >> 4) | (((qh[l] >> 4) & 3) << 4)) - 32;
    q[3] = int((ql[l + 32] >> 4) | (((qh[l] >> 6) & 3) << 4)) - 32;
}

} // namespace engine::kernels
