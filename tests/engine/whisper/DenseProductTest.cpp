// Products of activation rows with half-precision and float weights, against a plain sum in
// double precision: shapes at and off the kernels' panel edges and depth passes, weights
// packed beforehand or per product, and the blocks handed back as they are done.
#include <cmath>
#include <random>
#include <vector>

#include <gtest/gtest.h>

#include "engine/common/TensorType.h"
#include "engine/common/ThreadPool.h"
#include "engine/whisper/DenseProduct.h"

using namespace engine;
using namespace engine::whisper;

// Checks the dense product in two stages, each resting on the one before. Here random weights and
// activations go through a single product, which is held to a double-precision sum within a
// tolerance; the same product with packed weights and a finish callback must then match the first
// result bit for bit. The second test passes several weight matrices to one call and compares each
// output with that of a product run alone. Weights are stored row by row, and output element i *
// rows + r is the dot product of activation row i and weight row r.
TEST(WhisperDenseProduct, GivesThePlainSumAtEveryShape)
{
    struct Shape {
        int64_t rows, cols, n;
    };
    // Panels are 16 weight rows by 6 activation rows, the depth goes 256 at a time.
    const Shape shapes[] = {{16, 256, 6}, {37, 300, 13}, {64, 512, 70}, {5, 3, 1}, {200, 513, 193}, {2048, 64, 7}, {300, 600, 400}};
    std::mt19937 rng(3);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const TensorType type : {TensorType::F16, TensorType::F32}) {
        for (const Shape &s : shapes) {
            SCOPED_TRACE(testing::Message() << (type == TensorType::F16 ? "F16 " : "F32 ") << s.rows << " x " << s.cols
                                            << ", " << s.n << " rows");
            std::vector<float> w(size_t(s.rows * s.cols)), x(size_t(s.n * s.cols));
            std::vector<uint16_t> half(w.size());
            for (size_t i = 0; i < w.size(); ++i) {
                half[i] = floatToHalf(u(rng));
                // Widening the half back to float is exact, so the reference sum uses the very
                // weights the F16 product sees. With the unrounded draw, a weight near 1 could be
                // off by 2^-12, about 0.00024, far more than the 1e-5 per column allowed below.
                w[i] = halfToFloat(half[i]);
            }
            for (float &v : x)
                v = u(rng);
            // The huge fill exposes an element that is never written, or one that is added to
            // instead of overwritten.
            std::vector<float> y(size_t(s.n * s.rows), 1e30f);
            DenseScratch scratch;
            const void *weights = type == TensorType::F16 ? static_cast<const void *>(half.data()) : w.data();
            denseProduct(type, weights, s.rows, s.cols, x.data(), s.n, y.data(), scratch, ThreadPool::shared(), 4);
            double worst = 0;
            for (int64_t i = 0; i < s.n; ++i)
                for (int64_t r = 0; r < s.rows; ++r) {
                    double sum = 0;
                    for (int64_t c = 0; c < s.cols; ++c)
                        sum += double(w[size_t(r * s.cols + c)]) * double(x[size_t(i * s.cols + c)]);
                    worst = std::max(worst, std::abs(sum - double(y[size_t(i * s.rows + r)])));
                }
            // The bound grows with the depth, since each column adds a rounding step: 0.003 for
            // 300 columns, 0.00003 for 3.
            EXPECT_LE(worst, 1e-5 * double(s.cols));

            // Weights packed beforehand give the same bits; each block is finished once, on
            // its final sums.
            const std::vector<uint16_t> packed = packDenseWeights(type, weights, s.rows, s.cols, ThreadPool::shared());
            std::vector<float> again(y.size(), 1e30f), seen(y.size(), 1e30f);
            std::vector<int> finished(y.size(), 0);
            // Ranges are half-open. Copying the output at the moment of the call shows whether the
            // block was final: with 300 columns, a call made after the first depth pass would copy
            // sums that still lack 44 columns.
            const DenseFinish finish = [&](int64_t i0, int64_t i1, int64_t r0, int64_t r1) {
                for (int64_t i = i0; i < i1; ++i)
                    for (int64_t r = r0; r < r1; ++r) {
                        seen[size_t(i * s.rows + r)] = again[size_t(i * s.rows + r)];
                        ++finished[size_t(i * s.rows + r)];
                    }
            };
            // An empty packing result is passed as null explicitly, because data() of an empty
            // vector need not be null.
            denseProduct(type, weights, s.rows, s.cols, x.data(), s.n, again.data(), scratch, ThreadPool::shared(), 4,
                         packed.empty() ? nullptr : packed.data(), &finish);
            EXPECT_EQ(again, y);
            EXPECT_EQ(seen, y);
            // A 0 here would be an element no block covered, a 2 one that was reported twice, for
            // example once per depth pass.
            EXPECT_EQ(finished, std::vector<int>(y.size(), 1));
        }
    }
}

// Products over the same rows in one job give each product's own bits and finish each of its
// blocks once, whether every weight is packed (one job) or one is not (one product after the
// other).
TEST(WhisperDenseProduct, SeveralProductsOverTheSameRowsGiveTheirOwnBits)
{
    constexpr int64_t cols = 300;
    const int64_t rowsOf[] = {37, 16, 200};
    std::mt19937 rng(7);
    std::uniform_real_distribution<float> u(-1.0f, 1.0f);
    for (const int64_t n : {13, 193}) {
        for (const bool allPacked : {true, false}) {
            SCOPED_TRACE(testing::Message() << n << " rows, " << (allPacked ? "all packed" : "one not packed"));
            std::vector<float> x(size_t(n * cols));
            for (float &v : x)
                v = u(rng);
            std::vector<std::vector<uint16_t>> w, packed;
            std::vector<std::vector<float>> alone, together;
            std::vector<std::vector<int>> finished;
            std::vector<DenseFinish> finishes;
            std::vector<DenseTarget> targets;
            DenseScratch scratch;
            for (size_t j = 0; j < std::size(rowsOf); ++j) {
                const int64_t rows = rowsOf[j];
                w.emplace_back(size_t(rows * cols));
                for (uint16_t &h : w.back())
                    h = floatToHalf(u(rng));
                // In the second round the middle product gets an empty vector, which becomes a
                // null packed pointer in its target.
                packed.push_back(allPacked || j != 1
                                     ? packDenseWeights(TensorType::F16, w.back().data(), rows, cols, ThreadPool::shared())
                                     : std::vector<uint16_t>{});
                alone.emplace_back(size_t(n * rows));
                // The reference run takes unpacked weights in both rounds, so the comparison below
                // also needs packing to leave the bits unchanged.
                denseProduct(TensorType::F16, w.back().data(), rows, cols, x.data(), n, alone.back().data(), scratch,
                             ThreadPool::shared(), 4);
                together.emplace_back(size_t(n * rows), 1e30f);
                finished.emplace_back(size_t(n * rows), 0);
            }
            // The targets keep pointers to these elements, so the vector must not reallocate once
            // the first address is taken.
            finishes.reserve(std::size(rowsOf));
            for (size_t j = 0; j < std::size(rowsOf); ++j) {
                const int64_t rows = rowsOf[j];
                // j and rows are captured by value because they are gone when the callback runs,
                // after the loop; the counters outlive the call and are captured by reference.
                finishes.push_back([&finished, j, rows](int64_t i0, int64_t i1, int64_t r0, int64_t r1) {
                    for (int64_t i = i0; i < i1; ++i)
                        for (int64_t r = r0; r < r1; ++r)
                            ++finished[j][size_t(i * rows + r)];
                });
                targets.push_back({TensorType::F16, w[j].data(), rows, packed[j].empty() ? nullptr : packed[j].data(),
                                   together[j].data(), &finishes[j]});
            }
            denseProducts(targets.data(), int(targets.size()), cols, x.data(), n, scratch, ThreadPool::shared(), 4);
            for (size_t j = 0; j < std::size(rowsOf); ++j) {
                EXPECT_EQ(together[j], alone[j]) << "product " << j;
                EXPECT_EQ(finished[j], std::vector<int>(finished[j].size(), 1)) << "product " << j;
            }
        }
    }
}
