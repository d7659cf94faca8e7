#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include "platform/accel/BLAS.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/ValuePool.hpp"
#include "platform/coreml/runtime/ops/PackedGemm.hpp"

#include <algorithm>
#include <array>
#include <atomic>
#include <cstring>
#include <limits>
#include <thread>

namespace coreml::runtime::kernels {

int64_t shapeCount(const Shape& shape) {
    int64_t count = 1;
    for (int64_t d : shape) count *= d;
    return count;
}

std::vector<int64_t> normaliseAxes(std::span<const int64_t> axes, int64_t rank, const char* what) {
    std::vector<int64_t> result;
    std::vector<bool> seen(static_cast<size_t>(rank), false);
    for (int64_t axis : axes) {
        const int64_t a = normalisedAxis(axis, rank);
        if (seen[static_cast<size_t>(a)])
            failMalformed(std::string(what) + " name axis " + std::to_string(a) + " twice");
        seen[static_cast<size_t>(a)] = true;
        result.push_back(a);
    }
    return result;
}

namespace {

// Appends a dimension to a walk, merged into the last one when that one continues it in memory.
void appendDimension(Shape& lengths, Shape& strides, int64_t length, int64_t stride) {
    if (length == 1) return;
    if (!lengths.empty() && strides.back() == stride * length) {
        lengths.back() *= length;
        strides.back() = stride;
        return;
    }
    lengths.push_back(length);
    strides.push_back(stride);
}

}  // namespace

AxisSplit splitAxes(const Shape& shape, std::span<const int64_t> reducedAxes) {
    const Shape strides = denseStrides(shape);
    AxisSplit split;
    for (size_t i = 0; i < shape.size(); ++i) {
        if (std::find(reducedAxes.begin(), reducedAxes.end(), static_cast<int64_t>(i)) != reducedAxes.end()) continue;
        appendDimension(split.keptLengths, split.keptStrides, shape[i], strides[i]);
        split.keptCount *= shape[i];
    }
    for (int64_t axis : reducedAxes) {
        const auto a = static_cast<size_t>(axis);
        appendDimension(split.reducedLengths, split.reducedStrides, shape[a], strides[a]);
        split.reducedCount *= shape[a];
    }
    return split;
}

// ---- threads ----

namespace {

// Work below this many multiply-adds per range costs more to hand to another thread than to do.
constexpr int64_t kMinWorkPerPart = int64_t{1} << 17;
// A matrix-vector product (a decoder's step) streams its matrix once and computes little on it: a range
// must read several megabytes of weights (this many multiply-adds, well over 100 µs on one core) before
// waking another thread for it pays, on a busy or virtual machine above all. A decoder's products of a
// few million multiply-adds stay on the calling thread.
constexpr int64_t kMinMatrixVectorWorkPerPart = int64_t{1} << 21;
// Products are cut along their longer side, rows or columns (never along the summed dimension) into at most
// kMaxGemmBlocks blocks of a multiple of kGemmBlock rows (kGemmColumnBlock columns): multiples of the library's tiles,
// so that the blocks cost little more than one call.
constexpr int64_t kGemmBlock = 48;
constexpr int64_t kGemmColumnBlock = 64;
constexpr int64_t kMaxGemmBlocks = 16;
// The packed product packs all the rows of A a call takes: a call takes at most this many bytes of them
// (kGemmBlock rows at least), so that the packed copy of a long left operand (the frames of a long
// input) is bounded like every other scratch. Fewer would cost speed: each call streams all of B again.
constexpr int64_t kPackedRowBytes = int64_t{16} << 20;
// The most ranges ForceKernelSplitting asks for.
constexpr int64_t kForcedParts = 8;

thread_local bool tlsUsePool = false;
thread_local bool tlsInsideRange = false;
std::atomic<int64_t> gRangesOffCaller{0};
std::atomic<int> gForcedSplitting{0};

int64_t cpuCount() {
    static const int64_t count = platform::processCpuCount();
    return count;
}

}  // namespace

KernelThreads::KernelThreads(bool usePool) : previous_(tlsUsePool) { tlsUsePool = usePool; }
KernelThreads::~KernelThreads() { tlsUsePool = previous_; }

ForceKernelSplitting::ForceKernelSplitting() { gForcedSplitting.fetch_add(1); }
ForceKernelSplitting::~ForceKernelSplitting() { gForcedSplitting.fetch_sub(1); }

int64_t kernelRangesOffCallingThread() { return gRangesOffCaller.load(); }

namespace {

int64_t partsOf(int64_t work, int64_t items, int64_t minWorkPerPart) {
    if (items <= 1) return 1;
    if (gForcedSplitting.load(std::memory_order_relaxed) > 0) return std::min(items, kForcedParts);
    if (work < 2 * minWorkPerPart) return 1;
    return std::min({items, cpuCount(), work / minWorkPerPart});
}

}  // namespace

int64_t kernelParts(int64_t work, int64_t items) { return partsOf(work, items, kMinWorkPerPart); }

void runParts(int64_t count, int64_t parts, platform::RangeBody body) {
    if (count <= 0) return;
    parts = std::clamp<int64_t>(parts, 1, count);
    const int64_t chunk = (count + parts - 1) / parts;
    if (parts == 1) {
        body(0, count);
        return;
    }
    if (!tlsUsePool || tlsInsideRange) {
        // Nested ranges and calling-thread predictions run the same ranges, in order.
        const bool outer = tlsInsideRange;
        tlsInsideRange = true;
        try {
            for (int64_t begin = 0; begin < count; begin += chunk) body(begin, std::min(count, begin + chunk));
        } catch (...) {
            tlsInsideRange = outer;
            throw;
        }
        tlsInsideRange = outer;
        return;
    }
    const std::thread::id caller = std::this_thread::get_id();
    // A value a range makes takes its place from the caller's pool (a recording pass's), whichever
    // thread runs the range: made on a worker's heap, it would leave that thread's allocator holding
    // its pages after the pass. A worker that then runs a range of another call opens that call's.
    const std::shared_ptr<ValuePool>* pool = ValuePool::current();
    // And what it makes and does is charged to the prediction that called, whose stop ends it.
    PredictionBudget::Ranges charged;
    auto range = [&](int64_t begin, int64_t end) {
        if (std::this_thread::get_id() != caller) gRangesOffCaller.fetch_add(1, std::memory_order_relaxed);
        const ValuePool::Open values(pool);
        const PredictionBudget::Ranges::Range account(charged);
        const bool outer = tlsInsideRange;
        tlsInsideRange = true;
        try {
            body(begin, end);
        } catch (...) {
            tlsInsideRange = outer;
            throw;
        }
        tlsInsideRange = outer;
        // A worker keeps only capped scratch between ranges, whatever a range of a long product grew.
        if (std::this_thread::get_id() != caller) trimThreadScratch();
    };
    platform::WorkerPool::shared().parallelFor(count, chunk, range);
    charged.end();
}

int blasSize(int64_t value) {
    if (value < 0 || value > std::numeric_limits<int>::max())
        failMalformed("a matrix dimension of " + std::to_string(value) +
                      " is beyond the matrix library's 32-bit sizes");
    return static_cast<int>(value);
}

namespace {

void gemmBlock(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc) {
    using platform::blas::Layout;
    using platform::blas::Transpose;
    if (m == 1) {
        // One row (a decoder's step): the library's matrix-vector product reads B once, where its matrix
        // product would first copy all of B into its packed layout. Stored transposed, B's rows give C's
        // values one each; else C's values run along B's stored rows. The row is cleared first: the
        // library may scale what is there by the zero beta, and stale bits may be NaN.
        std::fill(c, c + n, 0.0f);
        const int incx = blasSize(a.transposed ? std::max<int64_t>(a.ld, 1) : 1);
        if (b.transposed)
            platform::blas::cblas_sgemv(Layout::rowMajor, Transpose::noTrans, blasSize(n), blasSize(k), 1.0f, b.data,
                                        blasSize(std::max<int64_t>(b.ld, 1)), a.data, incx, 0.0f, c, 1);
        else
            platform::blas::cblas_sgemv(Layout::rowMajor, Transpose::trans, blasSize(k), blasSize(n), 1.0f, b.data,
                                        blasSize(std::max<int64_t>(b.ld, 1)), a.data, incx, 0.0f, c, 1);
        return;
    }
    platform::blas::cblas_sgemm(Layout::rowMajor, a.transposed ? Transpose::trans : Transpose::noTrans,
                                b.transposed ? Transpose::trans : Transpose::noTrans, blasSize(m), blasSize(n),
                                blasSize(k), 1.0f, a.data, blasSize(std::max<int64_t>(a.ld, 1)), b.data,
                                blasSize(std::max<int64_t>(b.ld, 1)), 0.0f, c, blasSize(std::max<int64_t>(ldc, 1)));
}

// How gemm cuts a product: the blocks follow from the shape alone, never from the CPUs, so that every
// configuration makes the same library calls.
struct GemmSplit {
    enum class By : uint8_t { whole, rows, columns } by = By::whole;
    int64_t length = 0;  // rows or columns of a block
    int64_t blocks = 1;
    int64_t work = 0;  // multiply-adds, saturated
};

GemmSplit gemmSplit(int64_t m, int64_t n, int64_t k) {
    GemmSplit split;
    const double product = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    split.work = product > 1e18 ? int64_t{1'000'000'000'000'000'000} : static_cast<int64_t>(product);
    const auto blockLength = [](int64_t length, int64_t unit) {
        return ((length + kMaxGemmBlocks - 1) / kMaxGemmBlocks + unit - 1) / unit * unit;
    };
    // The library packs the whole of the operand that is not cut once per block: cutting the longer side
    // packs the smaller operand again, far cheaper than packing a layer's weights once per 48 rows.
    const bool byColumns = n >= 2 * kGemmColumnBlock && (n > m || m < 2 * kGemmBlock);
    if (!byColumns && m >= 2 * kGemmBlock) {
        split.by = GemmSplit::By::rows;
        split.length = blockLength(m, kGemmBlock);
        split.blocks = (m + split.length - 1) / split.length;
    } else if (byColumns) {
        split.by = GemmSplit::By::columns;
        split.length = blockLength(n, kGemmColumnBlock);
        split.blocks = (n + split.length - 1) / split.length;
    }
    return split;
}

// The ranges a split's blocks run in: a matrix-vector product by columns wants more work per range.
int64_t gemmParts(const GemmSplit& split, int64_t m) {
    return partsOf(split.work, split.blocks,
                   split.by == GemmSplit::By::columns && m == 1 ? kMinMatrixVectorWorkPerPart : kMinWorkPerPart);
}

// Fails unless every size and leading dimension fits the library's ints.
void checkGemmSizes(int64_t m, int64_t n, int64_t k, int64_t lda, int64_t ldb, int64_t ldc) {
    blasSize(m), blasSize(n), blasSize(k), blasSize(lda), blasSize(ldb), blasSize(ldc);
}

// An empty sum; the library would refuse the leading dimensions of empty operands.
void clearProduct(int64_t m, int64_t n, float* c, int64_t ldc) {
    for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
}

}  // namespace

namespace {
thread_local RecordProducts* tlsRecordProducts = nullptr;

// Rows of A one packed call takes for a sum along k.
int64_t packedRowsPerCall(int64_t k) {
    const int64_t fit = kPackedRowBytes / static_cast<int64_t>(sizeof(float)) / std::max<int64_t>(k, 1);
    return std::max(kGemmBlock, fit / kGemmBlock * kGemmBlock);
}

// Steps of k one packed call takes: all of them while kGemmBlock rows of them fit kPackedRowBytes packed,
// else blocks of whole kPackedDepthStep steps that do, so that a long sum (k in the millions) packs a
// bounded copy of A as a long left operand does.
int64_t packedDepthPerCall(int64_t k) {
    const int64_t fit = kPackedRowBytes / static_cast<int64_t>(sizeof(float)) / kGemmBlock;
    if (k <= fit) return k;
    return std::max(kPackedDepthStep, fit / kPackedDepthStep * kPackedDepthStep);
}

// Steps [k0, …) of A (m × k) and of B (k × n).
GemmOperand leftFrom(GemmOperand a, int64_t k0) {
    return {a.transposed ? a.data + k0 * a.ld : a.data + k0, a.ld, a.transposed};
}
GemmOperand rightFrom(GemmOperand b, int64_t k0) {
    return {b.transposed ? b.data + k0 : b.data + k0 * b.ld, b.ld, b.transposed};
}

// packedProduct over rows [0, m) of A, cut into calls of packedRowsPerCall rows and blocks of
// packedDepthPerCall steps: each element sums along k in the packed product's one order whatever rows and
// blocks a call covers, so the bits are one call's.
void packedProductByRows(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc) {
    const int64_t depth = packedDepthPerCall(k);
    for (int64_t k0 = 0; k0 < k; k0 += depth) {
        const int64_t steps = std::min(depth, k - k0);
        const GemmOperand left = leftFrom(a, k0);
        const int64_t step = packedRowsPerCall(steps);
        for (int64_t r0 = 0; r0 < m; r0 += step) {
            const GemmOperand rows{left.transposed ? left.data + r0 : left.data + r0 * left.ld, left.ld, left.transposed};
            packedProduct(std::min(step, m - r0), n, steps, rows, rightFrom(b, k0), c + r0 * ldc, ldc, k0 > 0);
        }
    }
}
// For each block of at most `depth` steps of k (a multiple of kPackedDepthStep unless it is all of k), in
// order, and each run of at most packedRowsPerCall rows of A: the run's steps packed once (its panels
// spread over up to `parts` ranges), then run(r0, rows, k0, steps, packed), for a product whose parts all
// multiply every row.
template <class Run>
void forPackedRowRuns(GemmOperand a, int64_t m, int64_t k, int64_t depth, int64_t parts, Run run) {
    for (int64_t k0 = 0; k0 < k; k0 += depth) {
        const int64_t steps = std::min(depth, k - k0);
        const GemmOperand left = leftFrom(a, k0);
        const int64_t step = packedRowsPerCall(steps);
        for (int64_t r0 = 0; r0 < m; r0 += step) {
            const int64_t rows = std::min(step, m - r0);
            const GemmOperand taken{left.transposed ? left.data + r0 : left.data + r0 * left.ld, left.ld,
                                    left.transposed};
            run(r0, rows, k0, steps, packedRows(taken, rows, steps, parts));
        }
    }
}
}  // namespace

RecordProducts::RecordProducts() : previous_(tlsRecordProducts) { tlsRecordProducts = this; }
RecordProducts::~RecordProducts() { tlsRecordProducts = previous_; }

void gemm(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc) {
    const TrimmedScratch trimmed;
    if (tlsRecordProducts != nullptr) tlsRecordProducts->add({m, n, k, a.transposed, b.transposed});
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        clearProduct(m, n, c, ldc);
        return;
    }
    checkGemmSizes(m, n, k, a.ld, b.ld, ldc);
    const GemmSplit split = gemmSplit(m, n, k);
    if (m > 1 && packedProductRuns()) {
        const int64_t parts = gemmParts(split, m);
        if (split.by == GemmSplit::By::columns && parts > 1) {
            // Every part multiplies all the rows of A a call takes: they are packed once, their panels
            // spread over the parts, a bounded run of rows at a time.
            const auto run = [&](int64_t r0, int64_t rows, int64_t k0, int64_t steps, const float* packedA) {
                const GemmOperand right = rightFrom(b, k0);
                auto columns = [&](int64_t first, int64_t end) {
                    const int64_t from = first * split.length, to = std::min(n, end * split.length);
                    const GemmOperand part{right.transposed ? right.data + from * right.ld : right.data + from, right.ld,
                                           right.transposed};
                    packedProduct(rows, to - from, steps, packedA, part, c + r0 * ldc + from, ldc, k0 > 0);
                };
                runParts(split.blocks, parts, columns);
            };
            forPackedRowRuns(a, m, k, packedDepthPerCall(k), parts, run);
            return;
        }
        // The packed product packs the rows of A it takes once per call: a range of blocks is one
        // call, or a few where its rows of A are many.
        auto ranges = [&](int64_t first, int64_t end) {
            const int64_t from = first * split.length;
            if (split.by == GemmSplit::By::rows) {
                const int64_t to = std::min(m, end * split.length);
                const GemmOperand part{a.transposed ? a.data + from : a.data + from * a.ld, a.ld, a.transposed};
                packedProductByRows(to - from, n, k, part, b, c + from * ldc, ldc);
            } else if (split.by == GemmSplit::By::columns) {
                const int64_t to = std::min(n, end * split.length);
                const GemmOperand part{b.transposed ? b.data + from * b.ld : b.data + from, b.ld, b.transposed};
                packedProductByRows(m, to - from, k, a, part, c + from, ldc);
            } else {
                packedProductByRows(m, n, k, a, b, c, ldc);
            }
        };
        runParts(split.blocks, parts, ranges);
        return;
    }
    if (split.by == GemmSplit::By::rows) {
        auto rows = [&](int64_t first, int64_t end) {
            for (int64_t block = first; block < end; ++block) {
                const int64_t r0 = block * split.length, r1 = std::min(m, r0 + split.length);
                const GemmOperand part{a.transposed ? a.data + r0 : a.data + r0 * a.ld, a.ld, a.transposed};
                gemmBlock(r1 - r0, n, k, part, b, c + r0 * ldc, ldc);
            }
        };
        runParts(split.blocks, gemmParts(split, m), rows);
    } else if (split.by == GemmSplit::By::columns) {
        auto columns = [&](int64_t first, int64_t end) {
            for (int64_t block = first; block < end; ++block) {
                const int64_t c0 = block * split.length, c1 = std::min(n, c0 + split.length);
                const GemmOperand part{b.transposed ? b.data + c0 * b.ld : b.data + c0, b.ld, b.transposed};
                gemmBlock(m, c1 - c0, k, a, part, c + c0, ldc);
            }
        };
        runParts(split.blocks, gemmParts(split, m), columns);
    } else {
        gemmBlock(m, n, k, a, b, c, ldc);
    }
}

// The product with a compressed B = Wᵀ, never held whole in fp32.
//
// With few rows of activations (CompressedMatrix::multipliesDirectly: a streaming encoder's chunk, a
// decoder's step), the matrix multiplies them itself, decoding its codes in registers: there the library
// spends more time than the weights take to stream, and an expansion before it would add to that. Each
// element of C is then within 2·k·ε·Σ|a·w| of the folded product (ε = 2^-24): two orders of one float sum.
//
// Otherwise each call to the library gets the rows of W it multiplies expanded into the calling thread's
// scratch just before.
//
// Cut by columns, or not cut (more rows than those, or codes the matrix does not multiply itself), each
// block's rows of W are expanded whole (compressedProductFits holds them to a scratch slot): the library
// sees the very calls it sees for the folded weight, on the same values, and the result has the same bits.
//
// Cut by rows (many rows of activations), gemm multiplies all of W with every block of rows: expanding all
// of W for each would cost as much as folding it. Here the product is cut by columns instead, into pieces
// of kGemmColumnBlock rows of W, each expanded once and multiplied with all the rows of A. The library
// then sums each element along k by the same formula but may group its partial sums otherwise than for
// the folded weight's calls: each element of C is within 2·k·ε·Σ|a·w| of the folded product (ε = 2^-24),
// the bound of any two orders of a float sum.
//
// Where the packed product runs, it takes W a strip of rows at a time, each expanded just before it is
// packed; its sums run in the same order whatever the cut, so every product has the folded weight's bits.
void gemmCompressed(int64_t m, int64_t k, GemmOperand a, const CompressedMatrix& w, float* c, int64_t ldc) {
    const TrimmedScratch trimmed;
    const int64_t n = w.rows();
    if (tlsRecordProducts != nullptr) tlsRecordProducts->add({m, n, k, a.transposed, true});
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        clearProduct(m, n, c, ldc);
        return;
    }
    checkGemmSizes(m, n, k, a.ld, k, ldc);
    GemmSplit split = gemmSplit(m, n, k);
    if (!a.transposed && a.ld == k && w.multipliesDirectly(m)) {
        // A few rows of activations: the library makes little of them, and the expansion would cost
        // as much again; the matrix multiplies them itself, the blocks cut as gemm cuts them.
        if (split.by == GemmSplit::By::whole) split.length = n;
        auto direct = [&](int64_t first, int64_t end) {
            for (int64_t block = first; block < end; ++block) {
                const int64_t c0 = block * split.length;
                w.multiplyRows(a.data, m, c0, std::min(n, c0 + split.length), c, ldc);
            }
        };
        runParts(split.blocks, gemmParts(split, m), direct);
        return;
    }
    if (split.by == GemmSplit::By::whole) {
        split.length = n;
    } else if (split.by == GemmSplit::By::rows) {
        split.by = GemmSplit::By::columns;
        split.length = kGemmColumnBlock;
        split.blocks = (n + split.length - 1) / split.length;
    }
    if (m > 1 && packedProductRuns()) {
        // Cut by columns or not at all: the rows of A a call takes packed once, their panels spread over
        // the parts, a bounded run of rows at a time.
        const int64_t parts = gemmParts(split, m);
        // A sum too long for kGemmBlock rows of it to pack within the cap is packed a block of k at a time,
        // each block's steps of W expanded for it: the sums keep the one order of the packed product.
        const auto run = [&](int64_t r0, int64_t rows, int64_t k0, int64_t steps, const float* packedA) {
            auto ranges = [&](int64_t first, int64_t end) {
                const int64_t from = first * split.length, to = std::min(n, end * split.length);
                packedCompressedProduct(rows, steps, packedA, w, from, to, c + r0 * ldc + from, ldc, k0, k0 > 0);
            };
            runParts(split.blocks, parts, ranges);
        };
        forPackedRowRuns(a, m, k, packedDepthPerCall(k), parts, run);
        return;
    }
    auto blocks = [&](int64_t first, int64_t end) {
        for (int64_t block = first; block < end; ++block) {
            const int64_t c0 = block * split.length, c1 = std::min(n, c0 + split.length);
            float* expanded = threadScratch(ScratchSlot::expandedWeights, (c1 - c0) * k);
            w.expandRows(c0, c1, expanded);
            gemmBlock(m, c1 - c0, k, a, {expanded, k, true}, c + c0, ldc);
        }
    };
    runParts(split.blocks, gemmParts(split, m), blocks);
}

bool compressedProductFits(int64_t n, int64_t k) {
    if (n <= 0 || k <= 0) return true;
    // Not cut, a product has fewer than 2·kGemmColumnBlock columns; cut by rows, it expands at most
    // kGemmColumnBlock rows at once; cut by columns, one block.
    const int64_t rows = n < 2 * kGemmColumnBlock ? n : gemmSplit(1, n, 1).length;
    return static_cast<double>(rows) * static_cast<double>(k) * sizeof(float) <=
           static_cast<double>(kScratchBytesPerSlot);
}

bool expandedWeightFits(int64_t count) {
    return count >= 0 && count <= kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float));
}

HeldWeight HeldWeight::of(const Value& constant) {
    HeldWeight weight;
    if (constant.kind() == Value::Kind::compressed)
        weight.stored = constant.compressedMatrix();
    else
        weight.tensor = constant.tensor();
    return weight;
}

const float* HeldWeight::floats(ScratchSlot slot) const {
    if (!stored) return tensor.f32();
    float* expanded = threadScratch(slot, stored->rows() * stored->columns());
    stored->expandRows(0, stored->rows(), expanded);
    return expanded;
}

namespace {

std::atomic<int64_t> gScratchBytes{0};

// One thread's slots; what they hold is counted process-wide until the thread ends.
class ThreadScratch {
public:
    ThreadScratch() = default;
    ThreadScratch(const ThreadScratch&) = delete;
    ThreadScratch& operator=(const ThreadScratch&) = delete;
    ~ThreadScratch() {
        for (Slot& slot : slots_) release(slot);
    }

    int64_t bytes() const {
        int64_t floats = 0;
        for (const Slot& slot : slots_) floats += slot.floats;
        return floats * static_cast<int64_t>(sizeof(float));
    }

    float* at(ScratchSlot which, int64_t floats) {
        Slot& slot = slots_[static_cast<size_t>(which)];
        if (slot.floats < floats) {
            // The growth is new memory of the prediction open here: refused (before it is made) when it
            // would not fit beside what the prediction holds, and held in its account while the run
            // lasts, so that the slots several threads grow at once count together. The scratch
            // outlives the run: the next one's reading of the limit counts it.
            const std::shared_ptr<PredictionBudget>* owner = PredictionBudget::currentOwner();
            std::shared_ptr<PredictionBudget> budget = owner ? *owner : nullptr;
            const uint64_t run = budget ? budget->run() : 0;
            // What the slot holds for this run stays held, its growth added. Held for another
            // prediction, it leaves that one's account with the old memory, and the new is this one's
            // whole; held for none (a run that ended counted it in this one's reading), its growth is new.
            const bool heldHere = budget && slot.held > 0 && slot.heldBy.lock() == budget && slot.heldRun == run;
            const int64_t added =
                (slot.held > 0 && !heldHere ? floats : floats - slot.floats) * static_cast<int64_t>(sizeof(float));
            if (budget) budget->holdScratch(added);
            int64_t held = added;
            if (heldHere) {
                held += slot.held;
                slot.held = 0;
            }
            // Left uninitialised: a kernel writes what it reads of its scratch.
            release(slot);
            try {
                slot.data.reset(new float[static_cast<size_t>(floats)]);
            } catch (...) {
                if (budget) budget->releaseScratch(held, run);
                throw;
            }
            slot.floats = floats;
            gScratchBytes.fetch_add(floats * static_cast<int64_t>(sizeof(float)));
            if (budget) {
                slot.heldBy = budget;
                slot.heldRun = run;
                slot.held = held;
            }
        }
        return slot.data.get();
    }

    // Frees the slots beyond kScratchBytesPerSlot (and its alignment), which only a call whose caller
    // does not bound its floats makes.
    void trim() {
        constexpr int64_t kKept = kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) + 64;
        for (Slot& slot : slots_)
            if (slot.floats > kKept) release(slot);
    }

private:
    struct Slot {
        std::unique_ptr<float[]> data;
        int64_t floats = 0;
        // The prediction whose account holds `held` of its bytes, for its run `heldRun`.
        std::weak_ptr<PredictionBudget> heldBy;
        uint64_t heldRun = 0;
        int64_t held = 0;
    };

    // Frees a slot's memory, and leaves its bytes out of the account that held them.
    static void release(Slot& slot) {
        slot.data.reset();
        gScratchBytes.fetch_sub(slot.floats * static_cast<int64_t>(sizeof(float)));
        slot.floats = 0;
        if (slot.held > 0)
            if (const auto budget = slot.heldBy.lock()) budget->releaseScratch(slot.held, slot.heldRun);
        slot.heldBy.reset();
        slot.held = 0;
    }

    std::array<Slot, static_cast<size_t>(ScratchSlot::count)> slots_;
};

thread_local ThreadScratch tlsScratch;
// Products open on this thread (TrimmedScratch): a range another caller's job lends this thread while it
// waits inside one of its own must not free the slots its own product still reads.
thread_local int tlsOpenProducts = 0;

}  // namespace

TrimmedScratch::TrimmedScratch() { ++tlsOpenProducts; }
TrimmedScratch::~TrimmedScratch() {
    if (--tlsOpenProducts == 0) tlsScratch.trim();
}

float* threadScratch(ScratchSlot slot, int64_t floats) { return tlsScratch.at(slot, floats); }

int64_t threadScratchBytes() { return tlsScratch.bytes(); }

void trimThreadScratch() {
    if (tlsOpenProducts == 0) tlsScratch.trim();
}

int64_t allThreadsScratchBytes() { return gScratchBytes.load(std::memory_order_relaxed); }

}  // namespace coreml::runtime::kernels
