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
                w[i] = halfToFloat(half[i]);
            }
            for (float &v : x)
                v = u(rng);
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
            EXPECT_LE(worst, 1e-5 * double(s.cols));

            // Weights packed beforehand give the same bits; each block is finished once, on
            // its final sums.
            const std::vector<uint16_t> packed = packDenseWeights(type, weights, s.rows, s.cols, ThreadPool::shared());
            std::vector<float> again(y.size(), 1e30f), seen(y.size(), 1e30f);
            std::vector<int> finished(y.size(), 0);
            const DenseFinish finish = [&](int64_t i0, int64_t i1, int64_t r0, int64_t r1) {
                for (int64_t i = i0; i < i1; ++i)
                    for (int64_t r = r0; r < r1; ++r) {
                        seen[size_t(i * s.rows + r)] = again[size_t(i * s.rows + r)];
                        ++finished[size_t(i * s.rows + r)];
                    }
            };
            denseProduct(type, weights, s.rows, s.cols, x.data(), s.n, again.data(), scratch, ThreadPool::shared(), 4,
                         packed.empty() ? nullptr : packed.data(), &finish);
            EXPECT_EQ(again, y);
            EXPECT_EQ(seen, y);
            EXPECT_EQ(finished, std::vector<int>(y.size(), 1));
        }
    }
}
