/*
 * Checks the row formats and kernels against numbers worked out by hand, slow reference loops and
 * each other. Most tests follow one path: seeded random floats are quantised into byte rows, then
 * dequantised or multiplied, and the result is compared with a plain sum or with a second kernel
 * path. Comparisons are exact where two paths must do the same arithmetic, and use a tolerance
 * where rounding or summation order may differ. The choice between portable and native kernels is
 * global state set by forcePortableKernels, so tests that change it switch it back to false at the
 * end.
 */
#include "engine/common/Error.h"
#include "engine/common/Kernels.h"
#include "engine/common/Packed.h"
#include "engine/common/TensorType.h"
#include "engine/common/ThreadPool.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstring>
#include <random>
#include <vector>

using namespace engine;
using namespace engine::kernels;

namespace {

// The types the matmul test runs through, all of which need both a quantiser and a dequantiser.
// Q2_K and Q3_K are left out because their rows throw, as UnsupportedRowsThrow checks.
const TensorType kSupported[] = {TensorType::F32, TensorType::F16, TensorType::BF16, TensorType::Q4_0,
                                 TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0,
                                 TensorType::Q4_K, TensorType::Q5_K, TensorType::Q6_K};

// Normally distributed values around 0 with standard deviation scale. The generator is seeded
// afresh on each call, so the same n, seed and scale repeat the same data within a build, and
// different seeds keep weights and activations unrelated.
std::vector<float> randomFloats(size_t n, uint32_t seed, float scale = 1.0f)
{
    std::mt19937 gen(seed);
    std::normal_distribution<float> dist(0.0f, scale);
    std::vector<float> v(n);
    for (auto &x : v)
        x = dist(gen);
    return v;
}

// Sizes the output to n before converting, since dequantizeRow writes through a bare pointer. For
// block formats n has to be a whole number of blocks, otherwise dequantizeRow throws.
std::vector<float> deq(TensorType t, const void *src, int64_t n)
{
    std::vector<float> out(static_cast<size_t>(n));
    dequantizeRow(t, src, out.data(), n);
    return out;
}

} // namespace

TEST(TensorType, InfoAndRowBytes)
{
    // elems and bytes describe one block: Q4_0 stores 32 elements in 18 bytes, while the plain
    // float types count as blocks of one element.
    struct Case { uint32_t raw; const char *name; int64_t elems, bytes; bool supported; };
    const Case cases[] = {{0, "F32", 1, 4, true},     {1, "F16", 1, 2, true},     {2, "Q4_0", 32, 18, true},
                          {3, "Q4_1", 32, 20, true},  {6, "Q5_0", 32, 22, true},  {7, "Q5_1", 32, 24, true},
                          {8, "Q8_0", 32, 34, true},  {12, "Q4_K", 256, 144, true}, {13, "Q5_K", 256, 176, true},
                          {14, "Q6_K", 256, 210, true}, {30, "BF16", 1, 2, true}, {11, "Q3_K", 256, 110, false}};
    for (const auto &c : cases) {
        // The lookup takes the raw number rather than the enum, so an unknown number gives an
        // empty result. Q3_K shows the state in between: its sizes are known but supported is
        // false.
        auto info = tensorTypeInfo(c.raw);
        ASSERT_TRUE(info) << c.name;
        EXPECT_STREQ(info->name, c.name);
        EXPECT_EQ(info->blockElements, c.elems) << c.name;
        EXPECT_EQ(info->blockBytes, c.bytes) << c.name;
        EXPECT_EQ(info->supported, c.supported) << c.name;
    }
    for (uint32_t raw : {4u, 5u, 31u, 1000u})
        EXPECT_FALSE(tensorTypeInfo(raw)) << raw;

    // Whole blocks times block size: 64 / 32 = 2 blocks of 18 bytes give 36, and below 512 / 256 =
    // 2 blocks of 210 give 420.
    EXPECT_EQ(rowBytes(TensorType::Q4_0, 64), 36u);
    EXPECT_EQ(rowBytes(TensorType::Q6_K, 512), 420u);
    EXPECT_EQ(rowBytes(TensorType::F16, 3), 6u);
    // Zero elements is a valid row of 0 bytes, which differs from the empty result that the bad
    // sizes below must give.
    EXPECT_EQ(rowBytes(TensorType::F32, 0), 0u);
    // 33 elements leave one over after a block of 32, and 128 is half a block of 256. A partial
    // block has no size, so the result is empty rather than rounded.
    EXPECT_FALSE(rowBytes(TensorType::Q4_0, 33));
    EXPECT_FALSE(rowBytes(TensorType::Q4_K, 128));
    EXPECT_FALSE(rowBytes(TensorType::F32, -4));
    // 2^62 elements of 4 bytes are 2^64 bytes, which no 64-bit size can hold, so the overflow has
    // to be caught instead of wrapping to 0.
    EXPECT_FALSE(rowBytes(TensorType::F32, int64_t(1) << 62));
}

TEST(TensorType, HalfAndBf16Conversions)
{
    EXPECT_EQ(floatToHalf(1.0f), 0x3C00);
    EXPECT_EQ(floatToHalf(-2.0f), 0xC000);
    // 65504 is the largest finite half. The value after it, 1e6, is out of range and must become
    // infinity (0x7C00), not a wrapped exponent.
    EXPECT_EQ(floatToHalf(65504.0f), 0x7BFF);
    EXPECT_EQ(floatToHalf(1e6f), 0x7C00);
    // 2^-24 is the smallest subnormal half, so it must survive as the lowest mantissa bit and not
    // be flushed to zero.
    EXPECT_EQ(floatToHalf(std::ldexp(1.0f, -24)), 0x0001);
    EXPECT_EQ(floatToHalf(1.0f + std::ldexp(1.0f, -11)), 0x3C00); // tie goes to even
    EXPECT_FLOAT_EQ(halfToFloat(0x3555), 0.33325195f);
    // A subnormal half has no implicit leading 1: 0x0200 is 512 steps of 2^-24, which is 2^-15.
    EXPECT_FLOAT_EQ(halfToFloat(0x0200), std::ldexp(1.0f, -15));
    // Runs through the bit patterns of a half, so both zeros, the subnormals and both infinities
    // must come back unchanged. NaNs are left out because their payload bits need not survive the
    // trip.
    for (uint32_t h = 0; h < 65536; ++h) {
        if ((h & 0x7C00) == 0x7C00 && (h & 0x3FF))
            continue; // NaN payloads
        ASSERT_EQ(floatToHalf(halfToFloat(uint16_t(h))), h) << h;
    }
    EXPECT_FLOAT_EQ(bf16ToFloat(0x3F80), 1.0f);
    // 3.140625 is 0x40490000 as a float, so its lower 16 bits are zero and no rounding takes part.
    EXPECT_EQ(floatToBf16(3.140625f), 0x4049);
    // bf16 keeps 7 mantissa bits, a step of 2^-7 above 1. Adding 2^-8 is exactly half a step, and
    // the tie goes to the even pattern 0x3F80.
    EXPECT_EQ(floatToBf16(1.0f + std::ldexp(1.0f, -8)), 0x3F80);
}

// Blocks written byte by byte, with the values they must give.
TEST(TensorType, DequantizesHandMadeBlocks)
{
    { // Q4_0: d = 0.5, element j = low nibble of byte j, element j+16 = high nibble
        // The block starts zeroed, so nibbles not set below are 0. In this format that decodes to
        // (0 - 8) * 0.5 = -4 and not to 0, which is what y[2] checks.
        BlockQ4_0 b{};
        b.d = 0x3800;
        b.qs[0] = 0x0F; // 15 -> 3.5 ; 0 -> -4
        b.qs[1] = 0x98; // 8 -> 0   ; 9 -> 0.5
        auto y = deq(TensorType::Q4_0, &b, 32);
        EXPECT_FLOAT_EQ(y[0], 3.5f);
        EXPECT_FLOAT_EQ(y[16], -4.0f);
        EXPECT_FLOAT_EQ(y[1], 0.0f);
        EXPECT_FLOAT_EQ(y[17], 0.5f);
        EXPECT_FLOAT_EQ(y[2], -4.0f);
    }
    { // Q4_1: d = 2, m = -1
        BlockQ4_1 b{};
        b.d = 0x4000;
        b.m = 0xBC00;
        // Low nibble 1 gives 1 * 2 - 1 = 1 for element 3, and high nibble 3 gives 3 * 2 - 1 = 5
        // for element 19. An untouched nibble decodes to m itself, -1.
        b.qs[3] = 0x31;
        auto y = deq(TensorType::Q4_1, &b, 32);
        EXPECT_FLOAT_EQ(y[3], 1.0f);
        EXPECT_FLOAT_EQ(y[19], 5.0f);
        EXPECT_FLOAT_EQ(y[0], -1.0f);
    }
    { // Q5_0: fifth bit of element j in bit j of qh, of element j+16 in bit j+16
        BlockQ5_0 b{};
        b.d = 0x3C00;
        // Bits 2 and 18 add 16 to elements 2 and 18. With qs[2] = 0xF1 the stored values become 1
        // + 16 = 17 and 15 + 16 = 31, before the offset of 16 is taken off.
        const uint32_t qh = (1u << 2) | (1u << 18);
        std::memcpy(b.qh, &qh, 4);
        b.qs[2] = 0xF1;
        auto y = deq(TensorType::Q5_0, &b, 32);
        EXPECT_FLOAT_EQ(y[2], 1.0f);   // 17 - 16
        EXPECT_FLOAT_EQ(y[18], 15.0f); // 31 - 16
        EXPECT_FLOAT_EQ(y[0], -16.0f);
    }
    { // Q5_1: d = 0.5, m = 1
        BlockQ5_1 b{};
        b.d = 0x3800;
        b.m = 0x3C00;
        // The topmost bit belongs to element 15 + 16 = 31. Its nibble is 2, so the stored value is
        // 18 and the result 0.5 * 18 + 1 = 10, while element 15 keeps a clear fifth bit and gives
        // just m.
        const uint32_t qh = 1u << 31;
        std::memcpy(b.qh, &qh, 4);
        b.qs[15] = 0x20;
        auto y = deq(TensorType::Q5_1, &b, 32);
        EXPECT_FLOAT_EQ(y[31], 1.0f + 0.5f * 18);
        EXPECT_FLOAT_EQ(y[15], 1.0f);
    }
    { // Q8_0
        BlockQ8_0 b{};
        b.d = 0x3400; // 0.25
        // Both ends of the signed byte range: -128 * 0.25 = -32 and 127 * 0.25 = 31.75. Reading
        // the bytes as unsigned would fail on the first.
        b.qs[0] = -128;
        b.qs[31] = 127;
        auto y = deq(TensorType::Q8_0, &b, 32);
        EXPECT_FLOAT_EQ(y[0], -32.0f);
        EXPECT_FLOAT_EQ(y[31], 31.75f);
    }
    { // Q4_K: sub-block 1 (elements 32..63, high nibbles of qs[0..31]) scale 3 min 2;
        // sub-block 5 (elements 160..191) scale 0x25 min 0x13, split over the packed bytes.
        BlockQ4_K b{};
        b.d = 0x3C00;    // 1
        b.dmin = 0x3800; // 0.5
        // Sub-block 1 keeps its 6-bit scale in the low bits of scales[1] and its 6-bit min in the
        // low bits of scales[5]. The top two bits of both bytes belong to sub-block 5.
        b.scales[1] = 3;
        b.scales[5] = 2;
        // The low four bits of both numbers share one byte: 0x25 gives 5 and 0x13 gives 3, so the
        // byte is 0x35.
        b.scales[9] = (0x25 & 0xF) | ((0x13 & 0xF) << 4);
        // The upper two bits, 2 from the scale and 1 from the min, go to bits 6 and 7 of the bytes
        // already in use. They are or-ed in so that sub-block 1 keeps its 3 and 2.
        b.scales[1] |= (0x25 >> 4) << 6;
        b.scales[5] |= (0x13 >> 4) << 6;
        b.qs[0] = 0x70;       // element 32: 7
        b.qs[64 + 4] = 0x90;  // element 128+32+4 = 164: 9
        auto y = deq(TensorType::Q4_K, &b, 256);
        // The min is subtracted: 21 - 1 = 20. Element 33 has nibble 0 and so gives only the
        // negated min, -1. Element 164 gives 37 * 9 - 0.5 * 19 = 323.5, which comes out right only
        // if both split numbers are joined correctly.
        EXPECT_FLOAT_EQ(y[32], 3.0f * 7 - 0.5f * 2);
        EXPECT_FLOAT_EQ(y[33], -1.0f);
        EXPECT_FLOAT_EQ(y[164], 37.0f * 9 - 0.5f * 19);
        EXPECT_FLOAT_EQ(y[0], 0.0f);
    }
    { // Q5_K: element 64 is sub-block 2, its fifth bit is bit 2 of qh[0]
        BlockQ5_K b{};
        b.d = 0x3C00;
        b.dmin = 0x3C00;
        // Scale 2 sits in scales[2] and min 1 four bytes further on, in scales[6].
        b.scales[2] = 2;
        b.scales[6] = 1;
        // Bit 2 adds 16 to the low nibble 3 of qs[32], so element 64 holds 19 and decodes to 2 *
        // 19 - 1 = 37.
        b.qh[0] = 4;
        b.qs[32] = 0x03;
        auto y = deq(TensorType::Q5_K, &b, 256);
        EXPECT_FLOAT_EQ(y[64], 2.0f * 19 - 1.0f);
    }
    { // Q6_K: element 64+l takes the high nibble of ql[l] and bits 4..5 of qh[l]
        BlockQ6_K b{};
        b.d = 0x3800; // 0.5
        // Scales here are signed and cover 16 elements, so scales[4] serves elements 64 to 79,
        // among them element 65.
        b.scales[4] = -3;
        b.ql[1] = 0xA0;
        b.qh[1] = 0x30;
        auto y = deq(TensorType::Q6_K, &b, 256);
        // The nibble 10 and the upper bits 3 make 10 + 48 = 58. Less the offset 32 that is 26, and
        // 0.5 * -3 * 26 = -39.
        EXPECT_FLOAT_EQ(y[65], 0.5f * -3 * ((0xA | (3 << 4)) - 32));
        EXPECT_FLOAT_EQ(y[0], 0.0f); // scale 0
    }
    { // F16 and BF16
        const uint16_t h[2] = {0x3C00, 0xC500};
        auto y = deq(TensorType::F16, h, 2);
        EXPECT_FLOAT_EQ(y[1], -5.0f);
        const uint16_t bf[2] = {0x3F80, 0xC0A0};
        auto z = deq(TensorType::BF16, bf, 2);
        EXPECT_FLOAT_EQ(z[1], -5.0f);
    }
}

TEST(TensorType, QuantizeRoundTripStaysClose)
{
    // Two blocks of 256 or sixteen of 32, so one length fits every type in the table and the step
    // from one block to the next is covered as well.
    const int64_t n = 512;
    const auto x = randomFloats(n, 7);
    // maxRelRms limits the root of the summed squared error over the summed squared input, so it
    // does not depend on the scale of the data. Types that store fewer bits get a looser limit.
    struct Case { TensorType t; float maxRelRms; };
    const Case cases[] = {{TensorType::F32, 0}, {TensorType::F16, 1e-3f}, {TensorType::BF16, 6e-3f},
                          {TensorType::Q8_0, 0.01f}, {TensorType::Q6_K, 0.04f}, {TensorType::Q5_0, 0.06f},
                          {TensorType::Q5_1, 0.06f}, {TensorType::Q5_K, 0.07f}, {TensorType::Q4_0, 0.12f},
                          {TensorType::Q4_1, 0.12f}, {TensorType::Q4_K, 0.14f}};
    for (const auto &c : cases) {
        std::vector<uint8_t> stored(*rowBytes(c.t, n));
        quantizeRow(c.t, x.data(), stored.data(), n);
        const auto y = deq(c.t, stored.data(), n);
        double err = 0, norm = 0;
        for (int64_t i = 0; i < n; ++i) {
            err += (x[i] - y[i]) * (x[i] - y[i]);
            norm += x[i] * x[i];
        }
        // The limit for F32 is 0, so the small extra term leaves room for nothing beyond
        // floating-point noise there.
        EXPECT_LE(std::sqrt(err / norm), c.maxRelRms + 1e-7) << tensorTypeName(c.t);
    }
}

TEST(TensorType, UnsupportedRowsThrow)
{
    std::vector<uint8_t> buf(1024);
    std::vector<float> out(256);
    // Q3_K has known sizes and 256 is a whole block for it, so the throw must come from the type
    // not being supported, not from the length.
    EXPECT_THROW(dequantizeRow(TensorType::Q3_K, buf.data(), out.data(), 256), Error);
    EXPECT_THROW(dequantizeRow(TensorType::Q4_0, buf.data(), out.data(), 31), Error);
    ThreadPool pool(1);
    EXPECT_THROW(matmul(TensorType::Q2_K, buf.data(), 1, 256, out.data(), 1, out.data(), pool), Error);
    // 48 columns are one and a half blocks of 32, so matmul must refuse a row length that does not
    // end on a block.
    EXPECT_THROW(matmul(TensorType::Q8_0, buf.data(), 1, 48, out.data(), 1, out.data(), pool), Error);
}

// matmul against a double-precision product of the converted rows, on the portable and the
// processor's own kernels, for one row (quantised activations), a few, and many (sgemm tiles).
class MatmulTest : public ::testing::TestWithParam<bool> {
protected:
    // The parameter picks the kernel path for the whole process, not just for this object.
    // TearDown therefore puts it back even after a failed assertion, or later tests would run on
    // the portable path.
    void SetUp() override { forcePortableKernels(GetParam()); }
    void TearDown() override { forcePortableKernels(false); }
};

TEST_P(MatmulTest, AgreesWithConvertedRows)
{
    ThreadPool pool(3);
    // 67 rows divide evenly neither among three threads nor into small tiles, so leftover rows are
    // exercised. 512 columns are whole blocks for all the types.
    const int64_t rows = 67, cols = 512;
    const auto w = randomFloats(size_t(rows * cols), 11, 0.5f);
    for (TensorType t : kSupported) {
        const size_t rb = *rowBytes(t, cols);
        std::vector<uint8_t> W(rb * rows);
        for (int64_t r = 0; r < rows; ++r)
            quantizeRow(t, w.data() + r * cols, W.data() + r * rb, cols);
        // The reference multiplies the weights as they read back after quantising, not the
        // original w. The loss from storing the weights is then on both sides and does not count
        // as a kernel error.
        std::vector<float> Wf(size_t(rows * cols));
        for (int64_t r = 0; r < rows; ++r)
            dequantizeRow(t, W.data() + r * rb, Wf.data() + r * cols, cols);
        for (int64_t n : {1, 3, 20}) {
            const auto X = randomFloats(size_t(n * cols), uint32_t(100 + n));
            // Filled with -1 so that a product matmul failed to write holds a wrong number.
            // Results are laid out by activation row: Y[i * rows + r] is weight row r times
            // activation row i.
            std::vector<float> Y(size_t(n * rows), -1.0f);
            matmul(t, W.data(), rows, cols, X.data(), n, Y.data(), pool);
            double err = 0, norm = 0;
            for (int64_t i = 0; i < n; ++i)
                for (int64_t r = 0; r < rows; ++r) {
                    double ref = 0;
                    for (int64_t c = 0; c < cols; ++c)
                        ref += double(Wf[r * cols + c]) * X[i * cols + c];
                    err += (ref - Y[i * rows + r]) * (ref - Y[i * rows + r]);
                    norm += ref * ref;
                }
            // Only the activations' 8-bit rounding separates the two.
            EXPECT_LT(std::sqrt(err / norm), 0.01) << tensorTypeName(t) << " n=" << n;
        }
    }
}

// Runs the TEST_P cases of this suite twice; the lambda gives the runs readable names in place of
// an index.
INSTANTIATE_TEST_SUITE_P(Kernels, MatmulTest, ::testing::Values(false, true),
                         [](const auto &info) { return info.param ? "Portable" : "Native"; });

// Found by fuzzing: ggml whisper files do not align their tensors, and the 16-bit rows were
// read with typed loads that need even addresses (undefined behaviour the sanitizers report).
TEST_P(MatmulTest, RowsAtOddAddressesGiveTheSameResults)
{
    ThreadPool pool(1);
    const int64_t rows = 5, cols = 64;
    const auto w = randomFloats(size_t(rows * cols), 5, 0.5f);
    const auto x = randomFloats(size_t(cols), 6);
    for (TensorType t : {TensorType::F16, TensorType::BF16, TensorType::Q8_0, TensorType::Q5_0}) {
        const size_t rb = *rowBytes(t, cols);
        // One spare byte lets the copy start at offset 1. The vector's own storage begins at an
        // even address, so the shifted rows begin at an odd one.
        std::vector<uint8_t> aligned(rb * rows), shifted(rb * rows + 1);
        for (int64_t r = 0; r < rows; ++r)
            quantizeRow(t, w.data() + r * cols, aligned.data() + r * rb, cols);
        std::memcpy(shifted.data() + 1, aligned.data(), aligned.size());
        std::vector<float> a(static_cast<size_t>(cols)), b(static_cast<size_t>(cols));
        dequantizeRow(t, aligned.data(), a.data(), cols);
        dequantizeRow(t, shifted.data() + 1, b.data(), cols);
        // Exact equality, since the bytes are the same and only the address differs. The same
        // holds for the products below.
        EXPECT_EQ(a, b) << tensorTypeName(t);
        std::vector<float> ya(static_cast<size_t>(rows)), yb(static_cast<size_t>(rows));
        matmul(t, aligned.data(), rows, cols, x.data(), 1, ya.data(), pool);
        matmul(t, shifted.data() + 1, rows, cols, x.data(), 1, yb.data(), pool);
        EXPECT_EQ(ya, yb) << tensorTypeName(t);
    }
}

TEST(Kernels, VectorHelpersMatchOnBothPaths)
{
    // 103 is a multiple of no usual vector width, so the loops for the leftover elements run as
    // well as the wide ones.
    const auto a = randomFloats(103, 1), b = randomFloats(103, 2);
    double ref = 0;
    for (int i = 0; i < 103; ++i)
        ref += double(a[i]) * b[i];
    for (bool portable : {false, true}) {
        forcePortableKernels(portable);
        // The kernel sums in single precision and in its own order while ref is summed in double,
        // hence the tolerance.
        EXPECT_NEAR(dotF32(a.data(), b.data(), 103), ref, 1e-4);
        std::vector<float> y(b);
        axpyF32(2.0f, a.data(), y.data(), 103);
        for (int i = 0; i < 103; ++i)
            ASSERT_FLOAT_EQ(y[i], b[i] + 2.0f * a[i]);
        // Halves: the same rounding as the reference conversion, and y += a * x on them.
        std::vector<uint16_t> h(103);
        floatsToHalves(a.data(), h.data(), 103);
        for (int i = 0; i < 103; ++i)
            ASSERT_EQ(h[i], floatToHalf(a[i])) << i;
        y = b;
        axpyF16(-0.5f, h.data(), y.data(), 103);
        for (int i = 0; i < 103; ++i)
            ASSERT_FLOAT_EQ(y[i], b[i] - 0.5f * halfToFloat(h[i]));
        // Attention over rows of halves, for several heads at once and for one (a generated
        // token's own forms): each head gets the bits of the one-row forms (a dot per row,
        // then y += w * row in row order).
        const int64_t len = 5, stride = 110;
        // The stride of 110 is larger than the 103 elements used. The gaps hold random values too,
        // so a kernel that stepped by the row length, or read past it, would give different sums.
        std::vector<uint16_t> rows(size_t(len * stride));
        const auto r = randomFloats(rows.size(), 4);
        floatsToHalves(r.data(), rows.data(), int64_t(rows.size()));
        const auto c = randomFloats(103, 3);
        const float *qs[] = {a.data(), b.data(), c.data()};
        for (int heads : {3, 1}) {
            std::vector<float> scores(size_t(heads * len));
            rowDotsF16(rows.data(), stride, len, qs, heads, 103, 0.125f, scores.data(), len);
            const DotFn dotHalf = dotFor(TensorType::F16);
            // ys and alone start from the same nonzero vectors, so the test also shows that
            // rowSumsF16 adds to its output and does not overwrite it.
            std::vector<float> ys[3] = {a, b, c}, alone[3] = {a, b, c};
            float *yp[] = {ys[0].data(), ys[1].data(), ys[2].data()};
            for (int k = 0; k < heads; ++k)
                for (int64_t j = 0; j < len; ++j) {
                    // Scores for head k start at k * len. The factor 0.125 is a power of two, so
                    // scaling adds no rounding here and the bits can be compared directly.
                    EXPECT_EQ(scores[size_t(k * len + j)], dotHalf(rows.data() + j * stride, qs[k], 103) * 0.125f)
                        << heads << " heads, head " << k << ", row " << j;
                    // Adds the rows in ascending j, one at a time. Float addition depends on
                    // order, so the exact comparison after rowSumsF16 holds only if that function
                    // keeps the same order for each element.
                    axpyF16(scores[size_t(k * len + j)], rows.data() + j * stride, alone[k].data(), 103);
                }
            rowSumsF16(rows.data(), stride, len, scores.data(), len, heads, yp, 103);
            for (int k = 0; k < heads; ++k)
                EXPECT_EQ(ys[k], alone[k]) << heads << " heads, head " << k;
        }
    }
    forcePortableKernels(false);
}

// The AVX-512 K kernels give the AVX2 kernels' bits for one to four activation rows, and the
// portable kernel's value, on one and on three super-blocks, with the extreme stored values
// (6-bit 0 and 63, scales -128 and 127) among random ones.
TEST(Kernels, Avx512KernelsGiveTheAvx2Bits)
{
    if (!cpuHasAvx512())
        GTEST_SKIP() << "no AVX-512 with VNNI on this processor";
    for (TensorType t : {TensorType::Q6_K}) {
        ASSERT_TRUE(avx512DotK(t, 1)) << tensorTypeName(t);
        for (int64_t n : {int64_t(QKK), int64_t(3 * QKK)}) {
            const size_t rb = *rowBytes(t, n);
            std::vector<uint8_t> row(rb);
            const auto w = randomFloats(size_t(n), uint32_t(7 + n), 2.0f);
            quantizeRow(t, w.data(), row.data(), n);
            // The quantiser would seldom produce the extreme codes, so the stored bytes are
            // overwritten in place. The blocks are a view into row, which must not be resized
            // while they are used.
            auto *blocks = reinterpret_cast<BlockQ6_K *>(row.data());
            // A nibble of 15 and upper bits of 3 make 15 + 48 = 63, which stands for +31 after the
            // offset; the zeroed bytes further down stand for -32.
            std::memset(blocks[0].ql, 0xFF, 16); // 6-bit 63 ...
            std::memset(blocks[0].qh, 0xFF, 8);
            std::memset(blocks[0].ql + 64, 0x00, 16); // ... and 0
            std::memset(blocks[0].qh + 32, 0x00, 8);
            // -128 has no positive counterpart in 8 bits, so a kernel that negates or takes the
            // absolute value of a scale in that width would go wrong here.
            blocks[0].scales[3] = -128;
            blocks[0].scales[12] = 127;
            // The outer vector gets its full size at once, so the pointers kept in ptrs stay valid
            // for the rest of the loop.
            std::vector<std::vector<ActQ8K>> acts(kPackedMaxActs, std::vector<ActQ8K>(size_t(n / QKK)));
            const ActQ8K *ptrs[kPackedMaxActs];
            for (int k = 0; k < kPackedMaxActs; ++k) {
                // The spread grows with k and the peak sits at a different index, so rows differ
                // in scale and a kernel that mixed up two of them would show.
                auto x = randomFloats(size_t(n), uint32_t(50 + k), 1.0f + float(k));
                x[size_t(k)] = -40.0f; // the block's largest magnitude on the negative side
                quantizeActQ8K(x.data(), acts[size_t(k)].data(), n);
                ptrs[k] = acts[size_t(k)].data();
            }
            for (int count = 1; count <= kPackedMaxActs; ++count) {
                float wide[kPackedMaxActs], narrow[kPackedMaxActs];
                avx512DotK(t, count)(row.data(), ptrs, n, wide);
                avx2DotK(t, count)(row.data(), ptrs, n, narrow);
                for (int k = 0; k < count; ++k) {
                    // Compares bits and not values, so even 0 against -0 would fail. Entries from
                    // count onwards are not filled and are left out of the comparison.
                    EXPECT_EQ(std::memcmp(&wide[k], &narrow[k], sizeof(float)), 0)
                        << tensorTypeName(t) << " n=" << n << " count=" << count << " row " << k;
                    const float portable = scalarDot(t)(row.data(), ptrs[k], n);
                    // The portable kernel may sum in another order, so it is held to a tolerance:
                    // relative for large results, absolute near zero.
                    EXPECT_NEAR(wide[k], portable, 1e-4f * (1.0f + std::fabs(portable))) << tensorTypeName(t);
                }
            }
            // The single-row functions are separate entry points and must agree with each other
            // too.
            EXPECT_EQ(avx512Dot(t)(row.data(), ptrs[0], n), avx2Dot(t)(row.data(), ptrs[0], n));
        }
    }
}

// The processor's activation quantisers give the portable ones' bytes: the same scales,
// rounding (ties to even) and run sums, with halfway values and zero blocks among them.
TEST(Kernels, ActivationQuantisersMatchOnBothPaths)
{
    // Without AVX2 there is no second path to compare with.
    if (!cpuHasAvx2())
        GTEST_SKIP() << "no AVX2 on this processor";
    const int64_t n = 1024;
    auto x = randomFloats(size_t(n), 31, 3.0f);
    x[0] = 127.0f; // scale 1 for the first blocks: the next values fall halfway
    for (int i = 1; i < 32; ++i)
        x[size_t(i)] = float(i % 7) - 3.5f;
    // The largest magnitude of such a block is 0, so a scale cannot be found by dividing by it,
    // and both paths have to treat the case alike.
    for (int i = 256; i < 512; ++i) // a zero block of either size
        x[size_t(i)] = 0.0f;
    std::vector<ActQ8> a(size_t(n / QK)), b(a.size());
    std::vector<ActQ8K> ak(size_t(n / QKK)), bk(ak.size());
    for (bool portable : {false, true}) {
        forcePortableKernels(portable);
        // The first pass fills a and ak with the native path, the second b and bk with the
        // portable one, from the same x.
        quantizeActQ8(x.data(), (portable ? b : a).data(), n);
        quantizeActQ8K(x.data(), (portable ? bk : ak).data(), n);
    }
    forcePortableKernels(false);
    EXPECT_EQ(std::memcmp(a.data(), b.data(), a.size() * sizeof(ActQ8)), 0);
    EXPECT_EQ(std::memcmp(ak.data(), bk.data(), ak.size() * sizeof(ActQ8K)), 0);
    // -2.5, -1.5, -0.5 and 1.5 at scale 1: ties to even
    EXPECT_EQ(a[0].qs[1], -2);
    EXPECT_EQ(a[0].qs[2], -2);
    EXPECT_EQ(a[0].qs[3], 0);
    EXPECT_EQ(a[0].qs[5], 2);
}

TEST(Kernels, SharedProductsMatchSeparateOnes)
{
    ThreadPool pool(3);
    const int64_t cols = 256;
    struct M { TensorType t; int64_t rows; std::vector<uint8_t> w; std::vector<float> y; };
    // The Q6_K matrix has no rows on purpose: a shared call must accept it and still serve the
    // targets after it. 33 and 7 rows make the work split unevenly.
    std::vector<M> ms = {{TensorType::Q4_0, 33, {}, {}}, {TensorType::Q6_K, 0, {}, {}}, {TensorType::F16, 7, {}, {}},
                         {TensorType::Q8_0, 64, {}, {}}};
    for (int64_t n : {1, 2, 18}) {
        const auto X = randomFloats(size_t(n * cols), 9);
        std::vector<MatmulTarget> targets;
        for (auto &m : ms) {
            const auto w = randomFloats(size_t(m.rows * cols), uint32_t(m.rows));
            const size_t rb = *rowBytes(m.t, cols);
            // The extra byte keeps the buffer non-empty for the matrix without rows, so its data
            // pointer refers to real storage.
            m.w.assign(rb * size_t(m.rows) + 1, 0);
            for (int64_t r = 0; r < m.rows; ++r)
                quantizeRow(m.t, w.data() + r * cols, m.w.data() + r * rb, cols);
            m.y.assign(size_t(n * m.rows), 0.0f);
            // The target holds pointers into m.w and m.y, so both get their size first. The list
            // is rebuilt for each n because assign may move the storage.
            targets.push_back({m.t, m.w.data(), m.rows, m.y.data()});
        }
        matmulShared(targets.data(), int(targets.size()), cols, X.data(), n, pool);
        for (auto &m : ms) {
            std::vector<float> alone(size_t(n * m.rows));
            matmul(m.t, m.w.data(), m.rows, cols, X.data(), n, alone.data(), pool);
            // Sharing a call may change how the work is split but not the arithmetic, so the match
            // is exact.
            EXPECT_EQ(alone, m.y) << tensorTypeName(m.t) << " n=" << n;
        }
    }
}

// Packed copies give the stored rows' products (the same integer sums, summed in another
// order) for any number of activation rows, alone or next to unpacked matrices.
TEST(Kernels, PackedProductsMatchTheStoredRows)
{
    if (!haveAvx2())
        GTEST_SKIP() << "the packed kernels need AVX2";
    ThreadPool pool(3);
    // 48 rows are six groups of 8, as packing needs. 576 columns are 18 blocks of 32 but not a
    // whole number of 256-element blocks, so the K types cannot take part.
    const int64_t rows = 48, cols = 576;
    const auto w = randomFloats(size_t(rows * cols), 21, 0.5f);
    for (TensorType t : {TensorType::Q4_0, TensorType::Q4_1, TensorType::Q5_0, TensorType::Q5_1, TensorType::Q8_0}) {
        const size_t rb = *rowBytes(t, cols);
        std::vector<uint8_t> W(rb * rows);
        for (int64_t r = 0; r < rows; ++r)
            quantizeRow(t, w.data() + r * cols, W.data() + r * rb, cols);
        const auto packed = PackedMatrix::pack(t, W.data(), rows, cols, pool);
        ASSERT_TRUE(packed) << tensorTypeName(t);
        // Packing only rearranges the blocks: the copy takes exactly as many bytes as the stored
        // rows.
        EXPECT_EQ(packed->bytes(), W.size());
        // 44 rows leave half a group, and pack answers with an empty pointer instead of padding or
        // throwing.
        EXPECT_FALSE(PackedMatrix::pack(t, W.data(), rows - 4, cols, pool)) << "rows not in groups of 8";
        // A second matrix, unpacked (5 rows), shares the call.
        std::vector<uint8_t> other(*rowBytes(TensorType::Q4_1, cols) * 5);
        const auto wo = randomFloats(size_t(5 * cols), 22);
        for (int64_t r = 0; r < 5; ++r)
            quantizeRow(TensorType::Q4_1, wo.data() + r * cols, other.data() + r * (other.size() / 5), cols);
        for (int64_t n : {1, 2, 5, 9, 20}) {
            const auto X = randomFloats(size_t(n * cols), uint32_t(200 + n));
            std::vector<float> Y(size_t(n * rows)), Yo(size_t(n * 5)), ref(size_t(n * rows)), refO(size_t(n * 5));
            // The first target carries its packed copy next to the stored rows; the second leaves
            // that field out and is computed from its stored rows.
            const MatmulTarget targets[] = {{t, W.data(), rows, Y.data(), packed.get()},
                                            {TensorType::Q4_1, other.data(), 5, Yo.data()}};
            matmulShared(targets, 2, cols, X.data(), n, pool);
            for (int64_t i = 0; i < n; ++i) // one row at a time: the stored rows' dot kernels
                matmul(t, W.data(), rows, cols, X.data() + i * cols, 1, ref.data() + i * rows, pool);
            matmul(TensorType::Q4_1, other.data(), 5, cols, X.data(), n, refO.data(), pool);
            for (size_t i = 0; i < Y.size(); ++i)
                ASSERT_NEAR(Y[i], ref[i], 1e-4f * (1.0f + std::fabs(ref[i]))) << tensorTypeName(t) << " n=" << n << " at " << i;
            // The unpacked matrix goes through the same kernels in both calls, so it must match
            // exactly even with a packed neighbour.
            EXPECT_EQ(Yo, refO) << "n=" << n;
        }
    }
}

// Paired products write what the two products alone write, and the joining step sees every
// row once, after both products have written it (packed copies or stored rows).
TEST(Kernels, PairedProductsJoinEachRowOnceAfterBoth)
{
    ThreadPool pool(3);
    const int64_t rows = 96, cols = 256;
    for (TensorType t : {TensorType::Q4_1, TensorType::Q6_K}) {
        const size_t rb = *rowBytes(t, cols);
        std::vector<uint8_t> A(rb * rows), B(rb * rows);
        const auto wa = randomFloats(size_t(rows * cols), 41), wb = randomFloats(size_t(rows * cols), 42);
        for (int64_t r = 0; r < rows; ++r) {
            quantizeRow(t, wa.data() + r * cols, A.data() + r * rb, cols);
            quantizeRow(t, wb.data() + r * cols, B.data() + r * rb, cols);
        }
        // Success is not asserted here. An empty result leaves a null packed pointer in the
        // target, and the stored rows are used instead.
        const auto pa = PackedMatrix::pack(t, A.data(), rows, cols, pool);
        const auto pb = PackedMatrix::pack(t, B.data(), rows, cols, pool);
        for (int64_t n : {1, 5}) {
            const auto X = randomFloats(size_t(n * cols), uint32_t(300 + n));
            std::vector<float> ya(size_t(n * rows)), yb(ya.size()), refA(ya.size()), refB(ya.size());
            const MatmulTarget ta{t, A.data(), rows, ya.data(), pa.get()}, tb{t, B.data(), rows, yb.data(), pb.get()};
            const MatmulTarget alone[] = {{t, A.data(), rows, refA.data(), pa.get()}, {t, B.data(), rows, refB.data(), pb.get()}};
            matmulShared(alone, 2, cols, X.data(), n, pool);
            std::vector<int> seen(size_t(rows), 0);
            std::vector<float> joined(ya.size());
            // The callback gets a half-open range, r0 up to but not including r1, and writes only
            // to entries of those rows. Calls for separate ranges therefore never write the same
            // element, and no lock is needed.
            matmulPaired(ta, tb, cols, X.data(), n, [&](int64_t r0, int64_t r1) {
                for (int64_t r = r0; r < r1; ++r) {
                    ++seen[size_t(r)];
                    // Reads both outputs while the call is still running. If either product had
                    // not finished row r, the difference would come from an unfinished value and
                    // fail the comparison with refA - refB.
                    for (int64_t i = 0; i < n; ++i)
                        joined[size_t(i * rows + r)] = ya[size_t(i * rows + r)] - yb[size_t(i * rows + r)];
                }
            }, pool);
            EXPECT_EQ(ya, refA) << tensorTypeName(t) << " n=" << n;
            EXPECT_EQ(yb, refB) << tensorTypeName(t) << " n=" << n;
            // A count of 0 would mean a row was never joined, and 2 that ranges overlapped.
            EXPECT_EQ(seen, std::vector<int>(size_t(rows), 1)) << tensorTypeName(t) << " n=" << n;
            for (size_t i = 0; i < joined.size(); ++i)
                ASSERT_EQ(joined[i], refA[i] - refB[i]) << tensorTypeName(t) << " n=" << n << " at " << i;
        }
    }
    // 8 rows cannot be paired with 16. The data pointers are null, so the mismatch has to be
    // detected before anything is read or written.
    const MatmulTarget a{TensorType::F32, nullptr, 8, nullptr}, b{TensorType::F32, nullptr, 16, nullptr};
    EXPECT_THROW(matmulPaired(a, b, 8, nullptr, 1, [](int64_t, int64_t) {}, pool), Error);
}

// A NaN among the activations makes the quantised products NaN instead of hiding it.
TEST(Kernels, NanActivationsGiveNanProducts)
{
    ThreadPool pool(2);
    const int64_t rows = 16, cols = 256;
    const auto w = randomFloats(size_t(rows * cols), 5);
    for (bool portable : {false, true}) {
        forcePortableKernels(portable);
        for (TensorType t : {TensorType::Q4_0, TensorType::Q8_0, TensorType::Q4_K, TensorType::Q6_K}) {
            const size_t rb = *rowBytes(t, cols);
            std::vector<uint8_t> W(rb * rows);
            for (int64_t r = 0; r < rows; ++r)
                quantizeRow(t, w.data() + r * cols, W.data() + r * rb, cols);
            const auto packed = PackedMatrix::pack(t, W.data(), rows, cols, pool);
            auto X = randomFloats(size_t(cols), 6);
            // One NaN in the single activation row. Every weight row multiplies that element, so
            // all 16 results must be NaN. An 8-bit integer cannot hold a NaN, so it has to survive
            // the quantising of the activations in some other way.
            X[100] = std::nanf("");
            std::vector<float> Y(static_cast<size_t>(rows));
            // Where packing gives nothing the pointer is null, so the same call covers packed and
            // stored rows.
            const MatmulTarget target{t, W.data(), rows, Y.data(), packed.get()};
            matmulShared(&target, 1, cols, X.data(), 1, pool);
            for (float y : Y)
                EXPECT_TRUE(std::isnan(y)) << tensorTypeName(t) << (portable ? " portable" : "");
        }
    }
    forcePortableKernels(false);
}
