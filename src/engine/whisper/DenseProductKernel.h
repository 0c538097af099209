#pragma once
// The inner kernel of denseProduct for half-precision weights (internal to it): the weights
// packed in panels of kWeightPanel rows, depth-major, so that one step of the depth reads one
// contiguous slice of a panel; the activations as they are, kRowPanel rows at a time.
#include <cstdint>

namespace engine::whisper::dense {

constexpr int64_t kRowPanel = 6;     // activation rows per panel
constexpr int64_t kWeightPanel = 16; // weight rows per panel
constexpr int64_t kDepth = 256;      // depth per pass: one weight panel's slice stays in L1

// Y[i][r] = sum_c W[r][c] * X[i][c] for the activation rows [rowPanelBegin, rowPanelEnd) *
// kRowPanel (cut at n) and the weight panels [weightPanelBegin, weightPanelEnd); weight rows
// past the end are zeros in their panel.
struct Tile {
    const float *X;          // (n, cols)
    const uint16_t *packedW; // (ceil(rows / kWeightPanel), cols, kWeightPanel), half precision
    float *Y;                // (n, rows)
    int64_t n, rows, cols;
    int64_t rowPanelBegin, rowPanelEnd, weightPanelBegin, weightPanelEnd;
};

void tileAvx2(const Tile &t);

} // namespace engine::whisper::dense
