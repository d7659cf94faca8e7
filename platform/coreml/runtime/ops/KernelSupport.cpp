#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include "platform/accel/BLAS.hpp"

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
// Products are cut along their longer side, rows or columns (never along the summed dimension) into at most kMaxGemmBlocks blocks of a multiple of kGemmBlock rows (kGemmColumnBlock
// columns): multiples of the library's tiles, so that the blocks cost little more than one call.
constexpr int64_t kGemmBlock = 48;
constexpr int64_t kGemmColumnBlock = 64;
constexpr int64_t kMaxGemmBlocks = 16;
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
    auto range = [&](int64_t begin, int64_t end) {
        if (std::this_thread::get_id() != caller) gRangesOffCaller.fetch_add(1, std::memory_order_relaxed);
        const bool outer = tlsInsideRange;
        tlsInsideRange = true;
        try {
            body(begin, end);
        } catch (...) {
            tlsInsideRange = outer;
            throw;
        }
        tlsInsideRange = outer;
    };
    platform::WorkerPool::shared().parallelFor(count, chunk, range);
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

}  // namespace

void gemm(int64_t m, int64_t n, int64_t k, GemmOperand a, GemmOperand b, float* c, int64_t ldc) {
    if (m <= 0 || n <= 0) return;
    if (k <= 0) {
        // An empty sum; the library would refuse the leading dimensions of empty operands.
        for (int64_t i = 0; i < m; ++i) std::fill(c + i * ldc, c + i * ldc + n, 0.0f);
        return;
    }
    blasSize(m), blasSize(n), blasSize(k), blasSize(a.ld), blasSize(b.ld), blasSize(ldc);
    const double product = static_cast<double>(m) * static_cast<double>(n) * static_cast<double>(k);
    const int64_t work = product > 1e18 ? int64_t{1'000'000'000'000'000'000} : static_cast<int64_t>(product);
    // The blocks follow from the shape alone, never from the CPUs: every configuration makes the same calls.
    const auto blockLength = [](int64_t length, int64_t unit) {
        return ((length + kMaxGemmBlocks - 1) / kMaxGemmBlocks + unit - 1) / unit * unit;
    };
    // The library packs the whole of the operand that is not cut once per block: cutting the longer side
    // packs the smaller operand again, far cheaper than packing a layer's weights once per 48 rows.
    const bool byColumns = n >= 2 * kGemmColumnBlock && (n > m || m < 2 * kGemmBlock);
    if (!byColumns && m >= 2 * kGemmBlock) {
        const int64_t blockRows = blockLength(m, kGemmBlock);
        const int64_t blocks = (m + blockRows - 1) / blockRows;
        auto rows = [&](int64_t first, int64_t end) {
            for (int64_t block = first; block < end; ++block) {
                const int64_t r0 = block * blockRows, r1 = std::min(m, r0 + blockRows);
                const GemmOperand part{a.transposed ? a.data + r0 : a.data + r0 * a.ld, a.ld, a.transposed};
                gemmBlock(r1 - r0, n, k, part, b, c + r0 * ldc, ldc);
            }
        };
        runParts(blocks, kernelParts(work, blocks), rows);
    } else if (byColumns) {
        const int64_t blockColumns = blockLength(n, kGemmColumnBlock);
        const int64_t blocks = (n + blockColumns - 1) / blockColumns;
        auto columns = [&](int64_t first, int64_t end) {
            for (int64_t block = first; block < end; ++block) {
                const int64_t c0 = block * blockColumns, c1 = std::min(n, c0 + blockColumns);
                const GemmOperand part{b.transposed ? b.data + c0 * b.ld : b.data + c0, b.ld, b.transposed};
                gemmBlock(m, c1 - c0, k, a, part, c + c0, ldc);
            }
        };
        runParts(blocks, partsOf(work, blocks, m == 1 ? kMinMatrixVectorWorkPerPart : kMinWorkPerPart), columns);
    } else {
        gemmBlock(m, n, k, a, b, c, ldc);
    }
}

float* threadScratch(ScratchSlot slot, int64_t floats) {
    thread_local std::array<std::vector<float>, static_cast<size_t>(ScratchSlot::count)> scratch;
    auto& buffer = scratch[static_cast<size_t>(slot)];
    if (static_cast<int64_t>(buffer.size()) < floats) {
        buffer.clear();
        buffer.shrink_to_fit();
        buffer.resize(static_cast<size_t>(floats));
    }
    return buffer.data();
}

}  // namespace coreml::runtime::kernels
