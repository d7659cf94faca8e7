#pragma once
// Walks shared by the kernel files: broadcast rows, strided positions, the split of a tensor into kept and
// reduced axes, the spreading of work over threads, matrix products and per-thread scratch.
#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/CompressedMatrix.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/Shapes.hpp"
#include "platform/coreml/runtime/Value.hpp"
#include "platform/coreml/runtime/ops/Kernels.hpp"

#include <algorithm>
#include <array>
#include <bit>
#include <cstdint>
#include <memory>
#include <span>
#include <vector>

namespace coreml::runtime::kernels {

// Visits the rows (innermost dimension) of `outShape` with each input's element offset at the row's
// start; within a row input k advances by step[k] (0 or 1).
template <size_t N, class Visit>
void forEachBroadcastRow(const Shape& outShape, const std::array<const Shape*, N>& inputs, Visit visit) {
    static_assert(N == 2 || N == 3);
    const BroadcastRows rows = [&] {
        if constexpr (N == 2)
            return BroadcastRows(outShape, {inputs[0], inputs[1]});
        else
            return BroadcastRows(outShape, {inputs[0], inputs[1], inputs[2]});
    }();
    std::array<int64_t, N> at{};
    std::array<int64_t, N> step{};
    for (size_t k = 0; k < N; ++k) step[k] = rows.step(k);
    for (int64_t r = 0; r < rows.rowCount(); ++r) {
        rows.rowOffsets(r, at.data());
        visit(r * rows.rowLength(), at, rows.rowLength(), step);
    }
}

// Visits `count` indices of `lengths` in row-major order from the one numbered `first`, each with its offset
// base + Σ index[d]·strides[d]: a counter over the dimensions, dividing only to find the first. `first +
// count` must not pass the number of indices (rank 0 has one).
template <class Visit>
void forEachStrided(std::span<const int64_t> lengths, std::span<const int64_t> strides, int64_t base, int64_t first,
                    int64_t count, Visit visit) {
    if (count <= 0) return;
    if (lengths.size() > static_cast<size_t>(kMaxRank)) failShapeRank(lengths.size());
    std::array<int64_t, kMaxRank> index;
    int64_t offset = base;
    for (size_t d = lengths.size(); d-- > 0;) {
        index[d] = first % lengths[d];
        first /= lengths[d];
        offset += index[d] * strides[d];
    }
    for (;;) {
        visit(offset);
        if (--count == 0) return;
        // The next index, the last dimension fastest.
        for (size_t d = lengths.size(); d-- > 0;) {
            offset += strides[d];
            if (++index[d] < lengths[d]) break;
            offset -= strides[d] * lengths[d];
            index[d] = 0;
        }
    }
}
// Every index of `lengths`; nothing when a length is 0.
template <class Visit>
void forEachStrided(std::span<const int64_t> lengths, std::span<const int64_t> strides, int64_t base, Visit visit) {
    int64_t count = 1;
    for (int64_t d : lengths) count *= d;
    forEachStrided(lengths, strides, base, 0, count, visit);
}

// A dense tensor's axes split into the kept ones (in row-major order) and the reduced ones (in the order
// given), as dimensions to walk with forEachStrided: kept index k and reduced index r, each row-major over
// its own axes, meet at the element whose offset is the sum of their walks' offsets. Axes of length 1 are
// left out and each one is merged into the one before it in its list when that one continues it in memory,
// so that trailing reduced axes in order make one dimension of stride 1. Either list may be empty (one
// index).
struct AxisSplit {
    Shape keptLengths, keptStrides, reducedLengths, reducedStrides;
    int64_t keptCount = 1, reducedCount = 1;
};
AxisSplit splitAxes(const Shape& shape, std::span<const int64_t> reducedAxes);

// ---- threads ----
// Kernels split their work only into independent output ranges, and into the same ranges whether the ranges
// then run on the pool or one after another on the calling thread: results are the same bits either way.

// Whether the kernels called on this thread may use the shared worker pool, or must run on the calling
// thread alone (the default outside a prediction). The interpreter opens one that allows it per prediction,
// whatever the compute units; closing it restores the previous.
class KernelThreads {
public:
    explicit KernelThreads(bool usePool);
    ~KernelThreads();
    KernelThreads(const KernelThreads&) = delete;
    KernelThreads& operator=(const KernelThreads&) = delete;

private:
    bool previous_;
};

// e^x for x ≤ 0 (NaN stays NaN), within 2 ulp of std::exp, denormal results included, and without a
// branch or a call, so that the loops over it vectorise: the activations, softmax and
// log_sum_exp spend their time here. Right up to x = 89 too, where e^x is past the largest float.
inline float expNonPositive(float x) {
    x = x < -104.0f ? -104.0f : x;  // e^-104 rounds to 0 already
    // x = n·ln 2 + r with |r| ≤ ½ ln 2; n rounded to nearest by the 1.5·2²³ trick, read from the bits.
    constexpr float kRound = 12582912.0f;
    const float shifted = x * 1.44269504088896341f + kRound;
    const int32_t n = std::bit_cast<int32_t>(shifted) - std::bit_cast<int32_t>(kRound);
    const float nf = shifted - kRound;
    float r = x - nf * 0.693359375f;
    r = r - nf * -2.12194440e-4f;
    // e^r by the minimax polynomial of degree 6 (Cephes' expf).
    float p = 1.9875691500e-4f;
    p = p * r + 1.3981999507e-3f;
    p = p * r + 8.3334519073e-3f;
    p = p * r + 4.1665795894e-2f;
    p = p * r + 1.6666665459e-1f;
    p = p * r + 5.0000001201e-1f;
    p = p * (r * r) + r + 1.0f;
    // 2ⁿ as two normal factors, n in [−150, 128]: a result below the normal range is rounded once, at the
    // end, and one above it overflows there to +inf.
    const int32_t half = n / 2;
    const float first = std::bit_cast<float>((half + 127) << 23);
    const float second = std::bit_cast<float>((n - half + 127) << 23);
    return p * first * second;
}
// e^x for any x, as expNonPositive: +inf above ln of the largest float, NaN kept.
inline float expFloat(float x) { return expNonPositive(x > 89.0f ? 89.0f : x); }

// The ranges to cut `work` (multiply-adds or element visits) of `items` independent outputs into: 1 for
// little work, else up to one per CPU of the process, never more than `items`.
int64_t kernelParts(int64_t work, int64_t items);
// What one element of an element-wise pass costs in element visits: arithmetic, or exp, tanh, erf and the like.
constexpr int64_t kCheapElement = 1;
constexpr int64_t kCostlyElement = 8;

// Calls body(begin, end) over [0, count) cut into `parts` contiguous ranges: on the pool when the prediction
// may use it and this is not already a range of another call, else in order on this thread. Either way the
// ranges charge the prediction open on this thread (PredictionBudget::Ranges).
void runParts(int64_t count, int64_t parts, platform::RangeBody body);

// As forEachBroadcastRow, the output's elements cut into independent ranges that may run at the same time
// (a row may be cut too): `visit` must only write the output elements it is given. Each element costs
// about `cost` element visits.
template <size_t N, class Visit>
void forEachBroadcastRange(const Shape& outShape, const std::array<const Shape*, N>& inputs, int64_t cost,
                           Visit visit) {
    static_assert(N == 2 || N == 3);
    const BroadcastRows rows = [&] {
        if constexpr (N == 2)
            return BroadcastRows(outShape, {inputs[0], inputs[1]});
        else
            return BroadcastRows(outShape, {inputs[0], inputs[1], inputs[2]});
    }();
    std::array<int64_t, N> step{};
    for (size_t k = 0; k < N; ++k) step[k] = rows.step(k);
    const int64_t length = rows.rowLength();
    const int64_t total = rows.rowCount() * length;
    auto range = [&](int64_t begin, int64_t end) {
        std::array<int64_t, N> at{};
        int64_t row = begin / length;
        int64_t within = begin % length;
        while (begin < end) {
            rows.rowOffsets(row, at.data());
            const int64_t n = std::min(length - within, end - begin);
            for (size_t k = 0; k < N; ++k) at[k] += within * step[k];
            visit(begin, at, n, step);
            begin += n;
            ++row;
            within = 0;
        }
    };
    runParts(total, kernelParts(total * cost, total), range);
}

// A BLAS size or leading dimension as the library's 32-bit int; fails when it does not fit.
int blasSize(int64_t value);

// A row-major matrix operand of gemm: `transposed` means the stored matrix is the transpose of the operand.
struct GemmOperand {
    const float* data = nullptr;
    int64_t ld = 0;  // elements between the starts of stored rows
    bool transposed = false;
};
// C (m × n, leading dimension ldc) = A (m × k) · B (k × n), through the packed product where the processor
// runs it (PackedGemm.hpp), else the matrix library; one row through the library's matrix-vector
// product. Large products are cut into blocks of rows or of columns (the longer side) fixed by
// the shape alone, never along k, so that the bits are the same on any number of
// threads and CPUs.
void gemm(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc);
// C (m × n, leading dimension ldc) = A (m × k) · Wᵀ for a compressed W [n, k], its rows expanded into the
// scratch of the thread that multiplies them just before (KernelSupport.cpp tells when the bits equal
// gemm's with W folded, and the bound otherwise). W must pass compressedProductFits.
void gemmCompressed(int64_t m, int64_t k, GemmOperand a, const CompressedMatrix& w, float* c, int64_t ldc);
// Whether the rows of a W [n, k] that gemmCompressed expands at once, whatever m, fit one scratch slot.
bool compressedProductFits(int64_t n, int64_t k);
// Whether a weight of `count` elements expanded whole (a convolution's fp16 weight) fits one scratch slot.
bool expandedWeightFits(int64_t count);

// Scratch of the calling thread that grows to the largest size asked and is kept for the next prediction,
// so that predictions after the first allocate nothing. Callers bound `floats` (a constant byte cap
// each); what the slot held before is not kept, and its new floats are not cleared: pages the thread
// never writes are never made resident.
enum class ScratchSlot : uint8_t {
    columns,
    projections,
    scores,
    recurrentState,
    expandedWeights,
    expandedSecondWeights,
    packedRows,
    packedColumns,
    count
};
// A growth is refused (RuntimeFailure, resourceLimit) where it would not fit beside the values of the
// prediction open on the thread.
float* threadScratch(ScratchSlot slot, int64_t floats);
// Gives back the calling thread's slots beyond kScratchBytesPerSlot, at the end of a product on its
// caller's thread and of a range on a worker's (runParts): only capped scratch outlives a call on any
// thread. Not while a TrimmedScratch is open on the thread: its product may still read those slots.
void trimThreadScratch();
// Open for a product's call: at the end of the outermost, its thread's scratch is trimmed.
class TrimmedScratch {
public:
    TrimmedScratch();
    TrimmedScratch(const TrimmedScratch&) = delete;
    TrimmedScratch& operator=(const TrimmedScratch&) = delete;
    ~TrimmedScratch();
};
// Bytes the scratch of the calling thread holds now, and that of every thread together.
int64_t threadScratchBytes();
int64_t allThreadsScratchBytes();

// A constant float weight as a kernel reads it: the loaded tensor, or an fp16 weight held as its file stores
// it (CompressedMatrix.hpp), expanded whole into a scratch slot of the calling thread at each use: the
// floats the loaded tensor would hold. Held, it must pass expandedWeightFits.
struct HeldWeight {
    Tensor tensor;
    std::shared_ptr<const CompressedMatrix> stored;

    static HeldWeight of(const Value& constant);
    const Shape& shape() const { return stored ? stored->shape() : tensor.shape(); }
    bool empty() const { return !stored && tensor.empty(); }
    // The weight's floats, valid until the slot is asked for again on this thread.
    const float* floats(ScratchSlot slot) const;
};
// What a tiled kernel may keep in one scratch slot. An im2col tile of this size is not too large for
// speed: each product packs the convolution's weight, its left operand, once per call, and a tile of
// a few thousand columns makes that packing a small part of the product.
constexpr int64_t kScratchBytesPerSlot = int64_t{16} << 20;

// ---- benchmark hooks ----
// A float product as gemm or gemmCompressed was called (A^T and B^T: the operands stored transposed).
struct ProductShape {
    int64_t m = 0, n = 0, k = 0;
    bool transposedA = false, transposedB = false;
};
// While one exists, the float products called on the thread that made it are listed in it, one entry a
// call, before any cut; for a benchmark to count a model's multiply-adds and replay its shapes.
class RecordProducts {
public:
    RecordProducts();
    ~RecordProducts();
    RecordProducts(const RecordProducts&) = delete;
    RecordProducts& operator=(const RecordProducts&) = delete;
    const std::vector<ProductShape>& shapes() const { return shapes_; }
    void add(const ProductShape& shape) { shapes_.push_back(shape); }

private:
    std::vector<ProductShape> shapes_;
    RecordProducts* previous_;
};

// ---- test hooks ----
// Ranges that ran on a thread other than the one that called runParts, since the process started.
int64_t kernelRangesOffCallingThread();
// While one exists, every kernel that can split its work splits it as finely as its rules allow, even
// little work, so that small fixtures reach the pool.
class ForceKernelSplitting {
public:
    ForceKernelSplitting();
    ~ForceKernelSplitting();
    ForceKernelSplitting(const ForceKernelSplitting&) = delete;
    ForceKernelSplitting& operator=(const ForceKernelSplitting&) = delete;
};

}  // namespace coreml::runtime::kernels
