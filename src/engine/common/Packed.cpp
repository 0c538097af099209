/*
 * Rearranges stored weight matrices into blocks of eight interleaved rows and places them in large
 * shared memory regions. PackedMatrix::pack checks that type, shape and processor fit, takes
 * memory from allocatePacked, then lets the pool run the type's packer on each group of eight
 * rows. Groups are written apart from each other, so only the allocator needs a lock, for its
 * current region and that region's fill level.
 */
#include "engine/common/Packed.h"

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>

#if defined(__linux__)
#include <sys/mman.h>
#endif

#include "engine/common/Kernels.h"
#include "engine/common/ThreadPool.h"

namespace engine {

using namespace kernels;

namespace {

// The nibble or byte runs of eight rows' blocks, four bytes at a time.
template <int Chunks, class Q> void interleave(const uint8_t *const qs[8], Q *q)
{
    // Run c of all eight rows fills 32 bytes, four per row. Bytes 4 to 7 of row 2 (c = 1, r = 2)
    // go to bytes 40 to 43.
    for (int c = 0; c < Chunks; ++c)
        for (int r = 0; r < 8; ++r)
            std::memcpy(q + 32 * c + 4 * r, qs[r] + 4 * c, 4);
}

// Spreads each row's 32 fifth bits over its four-byte lane so that the kernel gets at them with
// one shift per run. Bit 22 = 16 + 4 + 2 (h = 1, c = 1, k = 2) becomes bit 3 of byte 2 of the
// lane.
void interleaveHighBits(const uint8_t *const qh[8], uint8_t hb[32])
{
    // The bits are ORed in below, so the bytes must start at zero.
    std::memset(hb, 0, 32);
    for (int r = 0; r < 8; ++r) {
        const uint32_t bits = load32(qh[r]);
        for (int h = 0; h < 2; ++h)
            for (int c = 0; c < 4; ++c)
                for (int k = 0; k < 4; ++k)
                    hb[4 * r + k] |= uint8_t(((bits >> (16 * h + 4 * c + k)) & 1u) << (2 * c + h));
    }
}

// Serves all the types: the members of P decide at compile time whether mins and high bits are
// gathered as well.
template <class B, class P> void packGroup(const uint8_t *rows, size_t rb, int64_t blocks, P *out)
{
    for (int64_t b = 0; b < blocks; ++b) {
        const B *src[8];
        for (int r = 0; r < 8; ++r)
            src[r] = reinterpret_cast<const B *>(rows + size_t(r) * rb) + b;
        P &p = out[b];
        const uint8_t *qs[8];
        for (int r = 0; r < 8; ++r) {
            p.d[r] = src[r]->d;
            qs[r] = reinterpret_cast<const uint8_t *>(src[r]->qs);
        }
        if constexpr (requires { p.m; })
            for (int r = 0; r < 8; ++r)
                p.m[r] = src[r]->m;
        if constexpr (requires { p.hb; }) {
            const uint8_t *qh[8];
            for (int r = 0; r < 8; ++r)
                qh[r] = src[r]->qh;
            interleaveHighBits(qh, p.hb);
        }
        // The run count follows from the packed size: 128 bytes of nibbles are 4 runs.
        interleave<int(sizeof(p.q) / 32)>(qs, p.q);
    }
}

// Packed matrices are carved one after the other out of large regions, which the system may
// back with 2 MiB pages: a generated token streams every weight once, and with 4 KiB pages
// each page read is a TLB miss (a two-level walk in a virtual machine). A region lives as long
// as a matrix in it.
constexpr size_t kHugePage = size_t(2) << 20;
constexpr size_t kRegionBytes = size_t(32) << 20;

// Owns one aligned allocation. `used` only grows, so the space of a released matrix comes back
// when the whole region is freed.
struct Region {
    uint8_t *base = nullptr;
    size_t size = 0, used = 0;
    explicit Region(size_t bytes)
        : base(static_cast<uint8_t *>(std::aligned_alloc(kHugePage, bytes))), size(bytes)
    {
        if (!base)
            throw std::bad_alloc();
#if defined(__linux__) && defined(MADV_HUGEPAGE)
        madvise(base, size, MADV_HUGEPAGE); // a hint: without it the region keeps small pages
#endif
    }
    ~Region() { std::free(base); }
    Region(const Region &) = delete;
    Region &operator=(const Region &) = delete;
};

// Hands out the next piece of the current region, or starts a new region when the piece doesn't
// fit; the old one's tail then stays unused.
std::shared_ptr<uint8_t> allocatePacked(size_t bytes)
{
    static std::mutex mutex;
    // Weak, so that the allocator itself keeps no region alive once its last matrix is gone.
    static std::weak_ptr<Region> current;
    // Whole cache lines, 100 bytes becoming 128, so every piece starts on a 64-byte boundary.
    const size_t take = (bytes + 63) & ~size_t(63);
    std::lock_guard lock(mutex);
    std::shared_ptr<Region> r = current.lock();
    if (!r || r->size - r->used < take) {
        // Rounded up to whole 2 MiB pages, as aligned_alloc wants a multiple of the alignment: 33
        // MiB takes 34.
        r = std::make_shared<Region>(std::max(kRegionBytes, (take + kHugePage - 1) & ~(kHugePage - 1)));
        current = r;
    }
    uint8_t *at = r->base + r->used;
    r->used += take;
    // Points at the piece but shares ownership of the region.
    return std::shared_ptr<uint8_t>(r, at);
}

using PackGroupFn = void (*)(const uint8_t *rows, size_t rb, int64_t blocks, uint8_t *out);

template <class B, class P> void packGroupBytes(const uint8_t *rows, size_t rb, int64_t blocks, uint8_t *out)
{
    packGroup<B, P>(rows, rb, blocks, reinterpret_cast<P *>(out));
}

PackGroupFn packerFor(TensorType type)
{
    switch (type) {
    case TensorType::Q4_0: return packGroupBytes<BlockQ4_0, PackedQ4_0x8>;
    case TensorType::Q4_1: return packGroupBytes<BlockQ4_1, PackedQ4_1x8>;
    case TensorType::Q5_0: return packGroupBytes<BlockQ5_0, PackedQ5_0x8>;
    case TensorType::Q5_1: return packGroupBytes<BlockQ5_1, PackedQ5_1x8>;
    case TensorType::Q8_0: return packGroupBytes<BlockQ8_0, PackedQ8_0x8>;
    default: return nullptr;
    }
}

} // namespace

std::unique_ptr<PackedMatrix> PackedMatrix::pack(TensorType type, const void *W, int64_t rows, int64_t cols,
                                                 ThreadPool &pool, int maxThreads)
{
    const PackGroupFn packer = packerFor(type);
    const auto rb = rowBytes(type, cols);
    // Every refusal comes before the allocation. The columns must fill whole blocks, since the
    // packers copy nothing smaller.
    if (!packer || !haveAvx2() || !avx2Packed(type, 1) || rows <= 0 || rows % 8 || !rb || cols % QK)
        return nullptr;
    std::unique_ptr<PackedMatrix> m(new PackedMatrix);
    m->m_type = type;
    m->m_rows = rows;
    m->m_cols = cols;
    m->m_bytes = *rb * size_t(rows);
    m->m_data = allocatePacked(m->m_bytes);
    // A packed group is as large as its eight stored rows, so one offset serves source and
    // destination.
    const size_t groupBytes = *rb * 8;
    const auto *src = static_cast<const uint8_t *>(W);
    uint8_t *dst = m->m_data.get();
    pool.parallelFor(rows / 8, [&](int64_t b, int64_t e) {
        for (int64_t g = b; g < e; ++g)
            packer(src + size_t(g) * groupBytes, *rb, cols / QK, dst + size_t(g) * groupBytes);
    }, maxThreads);
    return m;
}

} // namespace engine
