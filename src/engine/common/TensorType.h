#pragma once
// Weight storage types shared by the ggml whisper files and GGUF files (same numbering),
// and the kernels that work on rows stored in them.
#include <cstddef>
#include <cstdint>
#include <functional>
#include <optional>

namespace engine {

class ThreadPool;
class PackedMatrix;

enum class TensorType : uint32_t {
    F32 = 0,
    F16 = 1,
    Q4_0 = 2,
    Q4_1 = 3,
    Q5_0 = 6,
    Q5_1 = 7,
    Q8_0 = 8,
    Q8_1 = 9,
    Q2_K = 10,
    Q3_K = 11,
    Q4_K = 12,
    Q5_K = 13,
    Q6_K = 14,
    Q8_K = 15,
    BF16 = 30,
};

struct TensorTypeInfo {
    TensorType type;
    const char *name;      // "F32", "Q4_K", ...
    int64_t blockElements; // elements per block (1 for F32/F16/BF16)
    int64_t blockBytes;    // bytes per block
    bool supported;        // the kernels below handle it
};

// Info for a raw type number from a file; none when the number is unknown.
std::optional<TensorTypeInfo> tensorTypeInfo(uint32_t rawType);
const char *tensorTypeName(TensorType type);

// Bytes of a row of n elements; none when n is not a whole number of blocks or overflows.
std::optional<size_t> rowBytes(TensorType type, int64_t n);

// Plain reference conversion of one row to floats (n a whole number of blocks).
void dequantizeRow(TensorType type, const void *src, float *dst, int64_t n);

// Plain reference conversion of floats to one stored row (n a whole number of blocks), for
// every supported type; used to write files and test data.
void quantizeRow(TensorType type, const float *src, void *dst, int64_t n);

// IEEE half and bfloat16 conversions (round to nearest even).
float halfToFloat(uint16_t h);
uint16_t floatToHalf(float f);
float bf16ToFloat(uint16_t h);
uint16_t floatToBf16(float f);

// Y[i][r] = sum_c W[r][c] * X[i][c] for i < n, r < rows.
// W: rows x cols stored row-major in `type`; X: n x cols floats; Y: n x rows floats.
// Works on the stored blocks directly (no dequantised copy of W), on the given pool.
void matmul(TensorType type, const void *W, int64_t rows, int64_t cols,
            const float *X, int64_t n, float *Y, ThreadPool &pool, int maxThreads = 0);

// Several products of the same X (n x cols) with different matrices, in one pass over the
// pool: X is quantised once and the rows of all matrices are split together.
struct MatmulTarget {
    TensorType type;
    const void *W;
    int64_t rows;
    float *Y; // n x rows
    const PackedMatrix *packed = nullptr; // the same W repacked, used where the kernels allow
};
void matmulShared(const MatmulTarget *targets, int count, int64_t cols, const float *X, int64_t n,
                  ThreadPool &pool, int maxThreads = 0);

// Two products of the same X with matrices of the same rows, then then(begin, end) on each
// band of rows [begin, end) once both products have written it for all n rows of X (one
// thread per band; bands do not overlap): an element-wise step that joins the two results
// runs inside the products' own pass.
void matmulPaired(const MatmulTarget &a, const MatmulTarget &b, int64_t cols, const float *X, int64_t n,
                  const std::function<void(int64_t begin, int64_t end)> &then, ThreadPool &pool,
                  int maxThreads = 0);

} // namespace engine
