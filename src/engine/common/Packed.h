#pragma once
// Weight matrices repacked once at load for the AVX2 kernels: rows in groups of eight, the
// eight rows' blocks interleaved four bytes at a time, so that one activation broadcast meets
// eight rows and eight results fill one register. Same bytes per block as the stored types
// (Q4_0, Q4_1, Q5_0, Q5_1, Q8_0); the values and their rounding are unchanged.
// Owns its memory (with the matrices packed next to it); read-only after packing, so any
// number of threads may use it.
#include <cstddef>
#include <cstdint>
#include <memory>

#include "engine/common/TensorType.h"

namespace engine {

class ThreadPool;

class PackedMatrix {
public:
    // None where the type, the shape (rows a multiple of 8) or the processor has no packed
    // kernels; the caller then keeps using the stored matrix.
    static std::unique_ptr<PackedMatrix> pack(TensorType type, const void *W, int64_t rows, int64_t cols,
                                              ThreadPool &pool, int maxThreads = 0);

    TensorType type() const { return m_type; }
    int64_t rows() const { return m_rows; }
    int64_t cols() const { return m_cols; }
    size_t bytes() const { return m_bytes; }
    const uint8_t *data() const { return m_data.get(); }
    // Bytes of one group of eight rows.
    size_t groupBytes() const { return m_bytes / size_t(m_rows / 8); }

private:
    PackedMatrix() = default;
    TensorType m_type = TensorType::F32;
    int64_t m_rows = 0, m_cols = 0;
    size_t m_bytes = 0;
    std::shared_ptr<uint8_t> m_data; // within a region shared with other matrices (Packed.cpp)
};

} // namespace engine
