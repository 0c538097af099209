#pragma once
// Products of many activation rows with a float or half-precision weight matrix (the
// encoder's): the weights widened to floats once (F16C, in parallel), then blocks of
// activation rows times blocks of weight rows, one sgemm each.
#include <cstdint>

#include "engine/common/TensorType.h"

namespace engine {
class ThreadPool;
}

namespace engine::whisper {

// Whether denseProduct takes this weight type.
bool denseProductTakes(TensorType type);

// Y[i][r] = sum_c W[r][c] * X[i][c], W rows x cols (row-major, F32 or F16), X n x cols, Y n x rows.
// wide: rows x cols floats of scratch for half-precision weights.
void denseProduct(TensorType type, const void *W, int64_t rows, int64_t cols, const float *X, int64_t n, float *Y,
                  float *wide, ThreadPool &pool, int maxThreads);

} // namespace engine::whisper
