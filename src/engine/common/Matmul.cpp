/*
 * Multiplies weight matrices by n activation rows, with row i of X against row r of W landing in
 * Y[i * rows + r]. matmulShared does the routing: targets with a usable packed copy go through
 * packedProducts, and the others go to sgemm tiles or to the row kernels, depending on n and their
 * type. The targets of one call share X, so each quantised form of it is built once and read by
 * all tasks. Tasks write disjoint rows of Y and need no lock, but they refer to locals of the
 * caller, so parallelFor has to finish them before it returns.
 */
#include <algorithm>
#include <cstring>
#include <functional>
#include <mutex>
#include <string>
#include <vector>

#include <cblas.h>

#include "engine/common/Error.h"
#include "engine/common/Kernels.h"
#include "engine/common/Packed.h"
#include "engine/common/TensorType.h"
#include "engine/common/ThreadPool.h"

namespace engine {

using namespace kernels;

namespace {

// From this many activation rows on, tiles of W are converted to floats and multiplied
// with sgemm: the conversion is then small next to the products.
constexpr int64_t kGemmMinRows = 16;
// Rows of W in one sgemm call. It bounds the float copy each thread holds: with 4096 columns, 64 *
// 4096 * 4 bytes = 1 MiB.
constexpr int64_t kTileRows = 64;

void singleThreadedBlas()
{
    // OpenBLAS must not start threads of its own: the rows are split over our pool.
    static std::once_flag once;
    // The setting is process-wide. call_once also makes concurrent first callers wait until it is
    // in place before they reach sgemm.
    std::call_once(once, [] { openblas_set_num_threads(1); });
}

// Y = X * W^T, one band of W's rows per task item. A band fills columns r0 to r1 of all n rows of
// Y, so bands never overlap.
void gemmTiles(TensorType type, const uint8_t *W, size_t rb, int64_t rows, int64_t cols, const float *X,
               int64_t n, float *Y, ThreadPool &pool, int maxThreads)
{
    singleThreadedBlas();
    // Rounded up so that a short last tile counts: 150 rows give 3 tiles, the last holding rows
    // 128 to 149.
    const int64_t tiles = (rows + kTileRows - 1) / kTileRows;
    pool.parallelFor(tiles, [&](int64_t tb, int64_t te) {
        // One buffer per thread, kept between calls, so that steady use allocates nothing.
        thread_local std::vector<float> buffer;
        for (int64_t t = tb; t < te; ++t) {
            const int64_t r0 = t * kTileRows, r1 = std::min(rows, r0 + kTileRows);
            const float *w;
            if (type == TensorType::F32) {
                // Floats are used in place. sgemm steps from row to row by cols floats, so this
                // needs rows stored without padding.
                w = reinterpret_cast<const float *>(W + size_t(r0) * rb);
            } else {
                buffer.resize(size_t(kTileRows * cols));
                for (int64_t r = r0; r < r1; ++r)
                    dequantizeRow(type, W + size_t(r) * rb, buffer.data() + (r - r0) * cols, cols);
                w = buffer.data();
            }
            // Y + r0 with a row stride of `rows` addresses just this tile's columns. With beta 0
            // the former contents of Y don't matter.
            cblas_sgemm(CblasRowMajor, CblasNoTrans, CblasTrans, int(n), int(r1 - r0), int(cols), 1.0f, X,
                        int(cols), w, int(cols), 0.0f, Y + r0, int(rows));
        }
    }, maxThreads);
}

// The n activation rows in layout Act, quantised into buf (rows split over the pool).
template <class Act>
void quantizeRows(Act *buf, size_t rowBytes, void (*quantize)(const float *, Act *, int64_t), const float *X,
                  int64_t n, int64_t cols, ThreadPool &pool, int maxThreads)
{
    // Row i starts at byte i * rowBytes, whatever thread converts it, so the tasks write apart
    // from each other.
    pool.parallelFor(n, [&](int64_t b, int64_t e) {
        for (int64_t i = b; i < e; ++i)
            quantize(X + i * cols, reinterpret_cast<Act *>(reinterpret_cast<uint8_t *>(buf) + size_t(i) * rowBytes),
                     cols);
    }, maxThreads);
}

// The same into buf unless it already holds them.
template <class Act>
void quantizeOnce(std::vector<uint8_t> &buf, size_t rowBytes, void (*quantize)(const float *, Act *, int64_t),
                  const float *X, int64_t n, int64_t cols, ThreadPool &pool, int maxThreads)
{
    // A filled buffer is the only sign that the work is done, so one buffer must serve a single X,
    // n, cols and layout.
    if (!buf.empty())
        return;
    buf.resize(rowBytes * size_t(n));
    quantizeRows(reinterpret_cast<Act *>(buf.data()), rowBytes, quantize, X, n, cols, pool, maxThreads);
}

// The n activation rows quantised for the packed kernels.
std::vector<ActQ8> packedActs(const float *X, int64_t n, int64_t cols, ThreadPool &pool, int maxThreads)
{
    // One ActQ8 per QK columns. The blocks of activation row i start at index i * blocks, which
    // packedGroup relies on.
    const int64_t blocks = cols / QK;
    std::vector<ActQ8> act(size_t(n * blocks));
    quantizeRows(act.data(), size_t(blocks) * sizeof(ActQ8), quantizeActQ8, X, n, cols, pool, maxThreads);
    return act;
}

// Group `local` of eight rows of a packed target against all n activation rows, up to four
// at a time.
void packedGroup(const MatmulTarget &t, int64_t local, const ActQ8 *act, int64_t blocks, int64_t n)
{
    // With n = 10 the passes take 4, 4 and 2 activation rows. The kernel writes eight floats per
    // activation row, t.rows apart, starting at column local * 8 of Y.
    const PackedMatrix &m = *t.packed;
    const uint8_t *group = m.data() + size_t(local) * m.groupBytes();
    for (int64_t i = 0; i < n; i += kPackedMaxActs) {
        const int c = int(std::min<int64_t>(kPackedMaxActs, n - i));
        const ActQ8 *acts[kPackedMaxActs];
        for (int j = 0; j < c; ++j)
            acts[j] = act + (i + j) * blocks;
        avx2Packed(t.type, c)(group, blocks, acts, t.Y + i * t.rows + local * 8, t.rows);
    }
}

// The targets that have packed copies, all against the same activations quantised once:
// the groups of eight rows of every target are split over the pool together.
void packedProducts(const MatmulTarget *const *targets, int count, int64_t cols, const float *X, int64_t n,
                    ThreadPool &pool, int maxThreads)
{
    const std::vector<ActQ8> act = packedActs(X, n, cols, pool, maxThreads);
    // Running totals that map a combined group number to its target. Targets of 16 and 24 rows
    // give {0, 2, 5}, so group 3 is local group 1 of the second target.
    std::vector<int64_t> firstGroup(size_t(count) + 1, 0);
    for (int k = 0; k < count; ++k)
        firstGroup[size_t(k) + 1] = firstGroup[size_t(k)] + targets[k]->rows / 8;
    pool.parallelFor(firstGroup.back(), [&](int64_t gb, int64_t ge) {
        int k = 0;
        for (int64_t g = gb; g < ge; ++g) {
            // g only rises within a task, so k never has to go back. A task that begins far into
            // the range may step over several targets at once.
            while (firstGroup[size_t(k) + 1] <= g)
                ++k;
            packedGroup(*targets[k], g - firstGroup[size_t(k)], act.data(), cols / QK, n);
        }
    }, maxThreads);
}

// Several activation rows per pass over a K-type row.
bool multiActK(TensorType type, int64_t n)
{
    // Asks for the one-row kernel merely to learn whether the type has such kernels here. A single
    // activation row is left to dot and dot2.
    return n > 1 && dotKFor(type, 1);
}

// A packed copy that differs from the target in type or shape is passed over and W is used
// instead. The contents are not compared, so the copy must have been packed from the same weights.
bool usesPacked(const MatmulTarget &t, int64_t cols)
{
    return t.packed && t.packed->type() == t.type && t.packed->rows() == t.rows && t.packed->cols() == cols &&
           haveAvx2();
}

} // namespace

// One target that names no packed copy, so W itself is read; shape and type checks are those of
// matmulShared.
void matmul(TensorType type, const void *W, int64_t rows, int64_t cols, const float *X, int64_t n, float *Y,
            ThreadPool &pool, int maxThreads)
{
    const MatmulTarget t{type, W, rows, Y};
    matmulShared(&t, 1, cols, X, n, pool, maxThreads);
}

// Throws Error for an unsupported type or a bad shape. Packed targets are computed before the
// others are checked, so their Y may already be written when that happens.
void matmulShared(const MatmulTarget *targets, int count, int64_t cols, const float *X, int64_t n, ThreadPool &pool,
                  int maxThreads)
{
    // Packed targets go their own way; the rest below.
    std::vector<const MatmulTarget *> packed;
    // Copies rather than pointers, because the code below walks `targets` as one contiguous array.
    std::vector<MatmulTarget> rest;
    for (int k = 0; k < count; ++k) {
        // With n zero or negative even packed targets go to the rest, where the shape check and
        // the early return deal with them.
        if (usesPacked(targets[k], cols) && n > 0)
            packed.push_back(&targets[k]);
        else
            rest.push_back(targets[k]);
    }
    if (!packed.empty()) {
        packedProducts(packed.data(), int(packed.size()), cols, X, n, pool, maxThreads);
        if (rest.empty())
            return;
        // From here on targets and count mean the unpacked ones alone, and plans is indexed to
        // match.
        targets = rest.data();
        count = int(rest.size());
    }
    // What the row loop needs for one target. act points into a quantised buffer or straight at X,
    // and actRowBytes is the step between its rows.
    struct Plan {
        const uint8_t *w;
        size_t rb;
        DotFn dot;
        Dot2Fn dot2;
        const uint8_t *act;
        size_t actRowBytes;
        int64_t firstRow; // in the combined row range
    };
    std::vector<Plan> plans(size_t(std::max(0, count)));
    int64_t totalRows = 0;
    bool gemm = false;
    for (int k = 0; k < count; ++k) {
        const MatmulTarget &t = targets[k];
        const auto info = tensorTypeInfo(static_cast<uint32_t>(t.type));
        if (!info || !info->supported)
            throw Error(std::string("matrix product on unsupported type ") + tensorTypeName(t.type));
        const auto rb = rowBytes(t.type, cols);
        if (t.rows < 0 || n < 0 || !rb)
            throw Error("matrix product with a bad shape (" + std::to_string(t.rows) + " x " + std::to_string(cols) +
                        " " + info->name + ")");
        plans[size_t(k)] = {static_cast<const uint8_t *>(t.W), *rb, nullptr, nullptr, nullptr, 0, totalRows};
        totalRows += t.rows;
        // Floats need no conversion, so sgemm takes them from two rows on. One such target decides
        // for all but the K types: with n = 4, a Q4_0 target alone uses its row kernels, but next
        // to an F32 target it goes through sgemm too.
        if (!multiActK(t.type, n) && (n >= kGemmMinRows || (t.type == TensorType::F32 && n > 1)))
            gemm = true;
    }
    if (totalRows == 0 || n == 0)
        return;
    if (gemm) {
        // The K types keep their integer kernels (several activation rows per pass over a row).
        std::vector<MatmulTarget> kTargets;
        for (int k = 0; k < count; ++k) {
            if (multiActK(targets[k].type, n))
                kTargets.push_back(targets[k]);
            else
                gemmTiles(targets[k].type, plans[size_t(k)].w, plans[size_t(k)].rb, targets[k].rows, cols, X, n,
                          targets[k].Y, pool, maxThreads);
        }
        // This recursion is one level deep: every target passed on satisfies multiActK, so gemm
        // stays false in the inner call.
        if (!kTargets.empty())
            matmulShared(kTargets.data(), int(kTargets.size()), cols, X, n, pool, maxThreads);
        return;
    }

    // Activations quantised once per layout the weights need.
    std::vector<uint8_t> q8, q8k;
    const size_t q8Row = size_t(cols / QK) * sizeof(ActQ8), q8kRow = size_t(cols / QKK) * sizeof(ActQ8K);
    // A later target of the same layout finds the buffer filled and leaves it alone, so the act
    // pointers already taken stay valid.
    for (int k = 0; k < count; ++k) {
        Plan &p = plans[size_t(k)];
        p.dot = dotFor(targets[k].type);
        p.dot2 = dot2For(targets[k].type);
        switch (actKind(targets[k].type)) {
        case ActKind::Q8:
            quantizeOnce(q8, q8Row, quantizeActQ8, X, n, cols, pool, maxThreads);
            p.act = q8.data();
            p.actRowBytes = q8Row;
            break;
        case ActKind::Q8K:
            quantizeOnce(q8k, q8kRow, quantizeActQ8K, X, n, cols, pool, maxThreads);
            p.act = q8k.data();
            p.actRowBytes = q8kRow;
            break;
        case ActKind::F32:
            p.act = reinterpret_cast<const uint8_t *>(X);
            p.actRowBytes = size_t(cols) * sizeof(float);
            break;
        }
    }
    // The rows of all targets form one range, so small matrices share tasks with large ones. After
    // a target of 100 rows, g = 120 is row 20 of the next.
    pool.parallelFor(totalRows, [&](int64_t rbeg, int64_t rend) {
        int k = 0;
        while (k + 1 < count && plans[size_t(k) + 1].firstRow <= rbeg)
            ++k;
        for (int64_t g = rbeg; g < rend;) {
            // The <= also steps over targets without rows, which have the same firstRow as their
            // successor.
            while (k + 1 < count && plans[size_t(k) + 1].firstRow <= g)
                ++k;
            const Plan &p = plans[size_t(k)];
            const int64_t r = g - p.firstRow, rows = targets[k].rows;
            const uint8_t *row = p.w + size_t(r) * p.rb;
            // The weight row is read once per pass of activation rows. The kernel returns its
            // results side by side in out, and they are then spread to Y, `rows` floats apart.
            if (multiActK(targets[k].type, n)) {
                for (int64_t i = 0; i < n; i += kPackedMaxActs) {
                    const int c = int(std::min<int64_t>(kPackedMaxActs, n - i));
                    const ActQ8K *acts[kPackedMaxActs];
                    float out[kPackedMaxActs];
                    for (int j = 0; j < c; ++j)
                        acts[j] = reinterpret_cast<const ActQ8K *>(p.act + size_t(i + j) * p.actRowBytes);
                    dotKFor(targets[k].type, c)(row, acts, cols, out);
                    for (int j = 0; j < c; ++j)
                        targets[k].Y[(i + j) * rows + r] = out[j];
                }
                ++g;
                continue;
            }
            // A pair must lie within one target, as the next has other weights, and within this
            // task, as row rend belongs to another. A task over rows 10 to 14 does 10-11 and 12-13
            // as pairs and 14 alone.
            if (p.dot2 && r + 1 < rows && g + 1 < rend) {
                for (int64_t i = 0; i < n; ++i) {
                    float out[2];
                    p.dot2(row, row + p.rb, p.act + size_t(i) * p.actRowBytes, cols, out);
                    targets[k].Y[i * rows + r] = out[0];
                    targets[k].Y[i * rows + r + 1] = out[1];
                }
                g += 2;
                continue;
            }
            for (int64_t i = 0; i < n; ++i)
                targets[k].Y[i * rows + r] = p.dot(row, p.act + size_t(i) * p.actRowBytes, cols);
            ++g;
        }
    }, maxThreads);
}

// Calls `then` on ranges that together cover every row once, each after both products of its rows
// are complete for all n activation rows. Calls come from several pool threads at a time, so
// `then` must bear running concurrently.
void matmulPaired(const MatmulTarget &a, const MatmulTarget &b, int64_t cols, const float *X, int64_t n,
                  const std::function<void(int64_t begin, int64_t end)> &then, ThreadPool &pool, int maxThreads)
{
    // `then` gets a single range that has to be valid for both results.
    if (a.rows != b.rows)
        throw Error("paired matrix products need matrices of the same rows");
    if (n > 0 && usesPacked(a, cols) && usesPacked(b, cols)) {
        // Both products of a group of rows in one task, then `then` on them: no pass of its own.
        const std::vector<ActQ8> act = packedActs(X, n, cols, pool, maxThreads);
        pool.parallelFor(a.rows / 8, [&](int64_t gb, int64_t ge) {
            for (int64_t g = gb; g < ge; ++g) {
                packedGroup(a, g, act.data(), cols / QK, n);
                packedGroup(b, g, act.data(), cols / QK, n);
            }
            // Called once per task rather than per group, so begin and end are multiples of 8.
            then(gb * 8, ge * 8);
        }, maxThreads);
        return;
    }
    const MatmulTarget both[] = {a, b};
    // Both products are finished in full before the first call of `then`.
    matmulShared(both, 2, cols, X, n, pool, maxThreads);
    constexpr int64_t kBand = 256;
    // 600 rows give the bands 0-256, 256-512 and 512-600; a task may join neighbouring bands into
    // one call.
    pool.parallelFor((a.rows + kBand - 1) / kBand, [&](int64_t rb, int64_t re) {
        then(rb * kBand, std::min(a.rows, re * kBand));
    }, maxThreads);
}

} // namespace engine
