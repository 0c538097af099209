#pragma once
// Products of many activation rows with a float or half-precision weight matrix (the
// encoder's). Half precision on AVX2 processors: the weights packed in panels (once, at load,
// or per product), then tiles of activation rows times weight rows, the halves widened in the
// kernel. Otherwise the weights widened to floats once, then blocks of activation rows times
// weight rows, one sgemm each.
#include <cstdint>
#include <functional>
#include <vector>

#include "engine/common/TensorType.h"

namespace engine {
class ThreadPool;
}

namespace engine::whisper {

// Whether denseProduct takes this weight type.
bool denseProductTakes(TensorType type);

// The packed or widened copy of one product's weights.
struct DenseScratch {
    std::vector<uint16_t> weights; // half-precision weights in panels
    std::vector<float> floats;     // the weights widened

    // Room for any product of at most these shapes (grows only).
    void fit(int64_t rows, int64_t cols, int64_t n);
};

// W in the panels denseProduct reads, for products over many rows; empty where it reads W as
// it is stored.
std::vector<uint16_t> packDenseWeights(TensorType type, const void *W, int64_t rows, int64_t cols, ThreadPool &pool);

// Called once on each block of Y when its sums are done, on the thread that made it:
// rows [i0, i1) of X, columns [r0, r1) of Y.
using DenseFinish = std::function<void(int64_t i0, int64_t i1, int64_t r0, int64_t r1)>;

// Y[i][r] = sum_c W[r][c] * X[i][c], W rows x cols (row-major, F32 or F16), X n x cols, Y n x rows.
// packed: packDenseWeights of W, or null (W is then packed for this product when it must be).
void denseProduct(TensorType type, const void *W, int64_t rows, int64_t cols, const float *X, int64_t n, float *Y,
                  DenseScratch &scratch, ThreadPool &pool, int maxThreads, const uint16_t *packed = nullptr,
                  const DenseFinish *finish = nullptr);

// One of several products over the same activation rows (denseProducts).
struct DenseTarget {
    TensorType type;
    const void *W; // rows x cols
    int64_t rows;
    const uint16_t *packed; // packDenseWeights of W, or null
    float *Y;               // n x rows
    const DenseFinish *finish;
};

// denseProduct for each target over the same X (n x cols), in one job of the pool when every
// target's weights are packed.
void denseProducts(const DenseTarget *targets, int count, int64_t cols, const float *X, int64_t n,
                   DenseScratch &scratch, ThreadPool &pool, int maxThreads);

} // namespace engine::whisper
