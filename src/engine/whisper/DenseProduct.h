#pragma once
// Products of many activation rows with a float or half-precision weight matrix (the
// encoder's). Half precision on AVX2 processors: both operands packed in panels, then tiles
// of activation rows times weight rows, the halves widened in the kernel. Otherwise the
// weights widened to floats once, then blocks of activation rows times weight rows, one sgemm
// each.
#include <cstdint>
#include <vector>

#include "engine/common/TensorType.h"

namespace engine {
class ThreadPool;
}

namespace engine::whisper {

// Whether denseProduct takes this weight type.
bool denseProductTakes(TensorType type);

// The packed or widened copies of one product's operands.
struct DenseScratch {
    std::vector<uint16_t> weights; // half-precision weights in panels
    std::vector<float> floats;     // activations in panels, or the weights widened

    // Room for any product of at most these shapes (grows only).
    void fit(int64_t rows, int64_t cols, int64_t n);
};

// Y[i][r] = sum_c W[r][c] * X[i][c], W rows x cols (row-major, F32 or F16), X n x cols, Y n x rows.
void denseProduct(TensorType type, const void *W, int64_t rows, int64_t cols, const float *X, int64_t n, float *Y,
                  DenseScratch &scratch, ThreadPool &pool, int maxThreads);

} // namespace engine::whisper
