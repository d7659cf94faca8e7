// Reductions, arg-extremes and layer_norm over dense tensors, their elements walked with counters over
// strides: nothing the size of the tensor is built, and nothing is kept between calls. The float
// reductions accumulate in double in a fixed order (see reduceOutputs), the commonest at vector width;
// layer_norm sums in fp32 in eight lanes, its mean and variance in two passes.
#include "platform/coreml/runtime/ops/KernelSupport.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

namespace coreml::runtime::kernels {

namespace {

Shape allAxesWhenEmpty(const std::vector<int64_t>& axes, size_t rank) {
    if (!axes.empty()) return axes;
    Shape all(rank);
    for (size_t i = 0; i < rank; ++i) all[i] = static_cast<int64_t>(i);
    return all;
}

// Float to int32 as casts do it: truncation toward zero, NaN to 0, clamped to the range.
int32_t reduceToInt32(float v) {
    if (std::isnan(v)) return 0;
    if (v >= 2147483647.0f) return std::numeric_limits<int32_t>::max();
    if (v <= -2147483648.0f) return std::numeric_limits<int32_t>::min();
    return static_cast<int32_t>(v);
}

// The reduced axes in memory order: a reduction's value does not depend on the order its axes are listed
// in, and trailing axes in order merge into one contiguous row.
Shape ascendingAxes(const std::vector<int64_t>& axes, size_t rank) {
    Shape sorted = allAxesWhenEmpty(axes, rank);
    std::sort(sorted.begin(), sorted.end());
    return sorted;
}

// ---- folds ----
// A reduction's value per output: `add` takes one element into an accumulator, `merge` combines two
// accumulators (lanes of a row, rows of an output). Float reductions accumulate in double: a sum of fp32
// terms in fp32 stops growing once it reaches 2^24 times the terms, and a mean of a few million is off in
// its fifth digit.
template <class Acc, class Add, class Merge>
struct Fold {
    Acc start;
    Add add;
    Merge merge;
};

constexpr auto plus = [](auto a, auto b) { return a + b; };
constexpr auto times = [](auto a, auto b) { return a * b; };
// A NaN, once met, stays (a comparison with it is false).
constexpr auto greater = [](float a, float v) { return v > a || v != v ? v : a; };
constexpr auto less = [](float a, float v) { return v < a || v != v ? v : a; };

// int32 values are taken as float where a reduction has no integer meaning.
template <class T>
float asFloat(T v) {
    return static_cast<float>(v);
}

template <class T>
auto sumFold() {
    return Fold{0.0, [](double a, T v) { return a + static_cast<double>(asFloat(v)); }, plus};
}
// fp32 squares are exact in double.
template <class T>
auto squareFold() {
    return Fold{0.0,
                [](double a, T v) {
                    const auto d = static_cast<double>(asFloat(v));
                    return a + d * d;
                },
                plus};
}
template <class T>
auto absFold() {
    return Fold{0.0, [](double a, T v) { return a + std::fabs(static_cast<double>(asFloat(v))); }, plus};
}
template <class T>
auto productFold() {
    return Fold{1.0, [](double a, T v) { return a * static_cast<double>(asFloat(v)); }, times};
}
template <class T, bool greatest>
auto extremeFold() {
    constexpr float inf = std::numeric_limits<float>::infinity();
    const auto pick = [](float a, float v) { return greatest ? greater(a, v) : less(a, v); };
    return Fold{greatest ? -inf : inf, [pick](float a, T v) { return pick(a, asFloat(v)); }, pick};
}
// Σ e^(x − largest), each term in fp32 as the exponential of an fp32 value (never above 0, so the
// exponential that vectorises serves), summed in double.
template <class T>
auto expFold(float largest) {
    return Fold{0.0, [largest](double a, T v) { return a + static_cast<double>(expNonPositive(asFloat(v) - largest)); },
                plus};
}

// Integer sums wrap as int32 arithmetic does, whatever the order of their terms.
template <class Term>
auto wrappingSumFold(Term term) {
    return Fold{uint32_t{0}, [term](uint32_t a, int32_t v) { return a + term(v); }, plus};
}

constexpr int64_t kLanes = 8;

// The fold of a contiguous row in kLanes lanes (lane j takes the elements j, j + kLanes, …) merged in a
// fixed order: independent accumulators, so that the loop vectorises.
template <class T, class F>
auto foldRow(const T* x, int64_t n, const F& fold) {
    std::array<decltype(fold.start), kLanes> lanes;
    lanes.fill(fold.start);
    int64_t r = 0;
    for (; r + kLanes <= n; r += kLanes)
        for (int64_t j = 0; j < kLanes; ++j)
            lanes[static_cast<size_t>(j)] = fold.add(lanes[static_cast<size_t>(j)], x[r + j]);
    for (int64_t j = 0; r + j < n; ++j)
        lanes[static_cast<size_t>(j)] = fold.add(lanes[static_cast<size_t>(j)], x[r + j]);
    const auto& m = fold.merge;
    return m(m(m(lanes[0], lanes[1]), m(lanes[2], lanes[3])), m(m(lanes[4], lanes[5]), m(lanes[6], lanes[7])));
}

// ---- rows and columns at vector width ----
// The commonest float reductions' inner loops, compiled for the widest vector unit the CPU has besides
// the baseline: each lane (or column) takes its elements in order and lanes merge in a fixed order, so
// that every clone gives the same bits.
constexpr int64_t kWideLanes = 32;

// Σ x in double: exact products of nothing, one rounding per add.
[[gnu::target_clones("avx512f", "avx2", "default")]] double sumRowWide(const float* x, int64_t n) {
    std::array<double, kWideLanes> lanes{};
    int64_t r = 0;
    for (; r + kWideLanes <= n; r += kWideLanes)
        for (int64_t j = 0; j < kWideLanes; ++j) lanes[static_cast<size_t>(j)] += static_cast<double>(x[r + j]);
    for (int64_t j = 0; r + j < n; ++j) lanes[static_cast<size_t>(j)] += static_cast<double>(x[r + j]);
    for (size_t width = kWideLanes / 2; width > 0; width /= 2)
        for (size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    return lanes[0];
}

// The largest (or smallest) of x, and whether x holds a NaN (the value is then of no use): maxima need no
// NaN test per element, only one flag.
// Inlined into each clone, so that each compiles it for its own instruction set.
template <bool greatest>
[[gnu::always_inline]] inline float extremeRowWideBody(const float* x, int64_t n, bool& nan) {
    constexpr float inf = std::numeric_limits<float>::infinity();
    std::array<float, kWideLanes> lanes;
    lanes.fill(greatest ? -inf : inf);
    std::array<int32_t, kWideLanes> unordered{};
    int64_t r = 0;
    for (; r + kWideLanes <= n; r += kWideLanes)
        for (int64_t j = 0; j < kWideLanes; ++j) {
            const float v = x[r + j];
            auto& lane = lanes[static_cast<size_t>(j)];
            lane = (greatest ? v > lane : v < lane) ? v : lane;
            unordered[static_cast<size_t>(j)] |= v != v ? 1 : 0;
        }
    for (int64_t j = 0; r + j < n; ++j) {
        const float v = x[r + j];
        auto& lane = lanes[static_cast<size_t>(j)];
        lane = (greatest ? v > lane : v < lane) ? v : lane;
        unordered[static_cast<size_t>(j)] |= v != v ? 1 : 0;
    }
    // Halves merged into halves: vector operations down to the last lanes.
    for (size_t width = kWideLanes / 2; width > 0; width /= 2)
        for (size_t j = 0; j < width; ++j) {
            const float other = lanes[j + width];
            lanes[j] = (greatest ? other > lanes[j] : other < lanes[j]) ? other : lanes[j];
            unordered[j] |= unordered[j + width];
        }
    nan = unordered[0] != 0;
    return lanes[0];
}
[[gnu::target_clones("avx512f", "avx2", "default")]] float maxRowWide(const float* x, int64_t n, bool& nan) {
    return extremeRowWideBody<true>(x, n, nan);
}
[[gnu::target_clones("avx512f", "avx2", "default")]] float minRowWide(const float* x, int64_t n, bool& nan) {
    return extremeRowWideBody<false>(x, n, nan);
}

// acc[t] += p[t] in double, column by column.
[[gnu::target_clones("avx512f", "avx2", "default")]] void addColumnsWide(double* acc, const float* p, int64_t width) {
    for (int64_t t = 0; t < width; ++t) acc[t] += static_cast<double>(p[t]);
}

// acc[t] = Σ_i x[i·stride + t] over `positions` rows. Each column adds blocks of kRowBlock rows in fp32
// (at the width of the fp32 vector, without conversions per term), and the blocks' sums in double: a
// block's sum is off by a few units of its last place at most, and the total does not drift however many
// rows there are. A block of rows is taken across every strip of kStrip columns before the next block, so
// that x is read in the order it lies in memory; a strip's block sums stay in registers, and only the
// double sums go through memory, once a block.
constexpr int64_t kStrip = 64;
constexpr int64_t kRowBlock = 8;
// Sixteen floats, a register of the widest clone; eight doubles.
using FloatLanes = float __attribute__((vector_size(64)));
using DoubleLanes = double __attribute__((vector_size(64)));
constexpr int64_t kFloatLanes = 16;
constexpr int64_t kDoubleLanes = 8;
constexpr int64_t kStripVectors = kStrip / kFloatLanes;
[[gnu::target_clones("avx512f", "avx2", "default")]] void sumColumnsWide(double* acc, const float* x, int64_t width,
                                                                         int64_t positions, int64_t stride) {
    const int64_t strips = width / kStrip * kStrip;
    std::fill_n(acc, strips, 0.0);
    for (int64_t i = 0; i < positions; i += kRowBlock) {
        const int64_t rows = std::min(kRowBlock, positions - i);
        for (int64_t t = 0; t < strips; t += kStrip) {
            FloatLanes block[kStripVectors] = {};
            for (int64_t r = 0; r < rows; ++r) {
                const float* p = x + (i + r) * stride + t;
#pragma GCC unroll 4
                for (int64_t v = 0; v < kStripVectors; ++v) {
                    FloatLanes term;
                    std::memcpy(&term, p + v * kFloatLanes, sizeof term);
                    block[v] += term;
                }
            }
#pragma GCC unroll 4
            for (int64_t v = 0; v < kStripVectors; ++v) {
                double* to = acc + t + v * kFloatLanes;
                DoubleLanes low, high;
                std::memcpy(&low, to, sizeof low);
                std::memcpy(&high, to + kDoubleLanes, sizeof high);
                low += __builtin_convertvector(__builtin_shufflevector(block[v], block[v], 0, 1, 2, 3, 4, 5, 6, 7),
                                               DoubleLanes);
                high += __builtin_convertvector(
                    __builtin_shufflevector(block[v], block[v], 8, 9, 10, 11, 12, 13, 14, 15), DoubleLanes);
                std::memcpy(to, &low, sizeof low);
                std::memcpy(to + kDoubleLanes, &high, sizeof high);
            }
        }
    }
    for (int64_t t = strips; t < width; ++t) {
        double sum = 0.0;
        for (int64_t i = 0; i < positions; ++i) sum += static_cast<double>(x[i * stride + t]);
        acc[t] = sum;
    }
}

// e^(x[j] − largest) for kWideLanes elements in fp32, a pass of its own so that it vectorises apart from
// the double sums that take the terms.
[[gnu::always_inline]] inline void expTermsWide(const float* x, const float* largest, float* terms, int64_t n) {
    for (int64_t j = 0; j < n; ++j) terms[j] = expNonPositive(x[j] - largest[j]);
}

// Σ e^(x − largest) in double in kWideLanes lanes merged as sumRowWide merges them, each term the fp32
// exponential of a value never above 0.
[[gnu::target_clones("avx512f", "avx2", "default")]] double expSumRowWide(const float* x, int64_t n, float largest) {
    std::array<float, kWideLanes> most;
    most.fill(largest);
    std::array<float, kWideLanes> terms;
    std::array<double, kWideLanes> lanes{};
    int64_t r = 0;
    for (; r + kWideLanes <= n; r += kWideLanes) {
        expTermsWide(x + r, most.data(), terms.data(), kWideLanes);
        for (int64_t j = 0; j < kWideLanes; ++j)
            lanes[static_cast<size_t>(j)] += static_cast<double>(terms[static_cast<size_t>(j)]);
    }
    expTermsWide(x + r, most.data(), terms.data(), n - r);
    for (int64_t j = 0; r + j < n; ++j)
        lanes[static_cast<size_t>(j)] += static_cast<double>(terms[static_cast<size_t>(j)]);
    for (size_t width = kWideLanes / 2; width > 0; width /= 2)
        for (size_t j = 0; j < width; ++j) lanes[j] += lanes[j + width];
    return lanes[0];
}

// acc[t] += e^(p[t] − largest[t]) in double, column by column.
[[gnu::target_clones("avx512f", "avx2", "default")]] void expSumColumnsWide(double* acc, const float* p,
                                                                            const float* largest, int64_t width) {
    std::array<float, kWideLanes> terms;
    for (int64_t t = 0; t < width; t += kWideLanes) {
        const int64_t n = std::min(kWideLanes, width - t);
        expTermsWide(p + t, largest + t, terms.data(), n);
        for (int64_t j = 0; j < n; ++j) acc[t + j] += static_cast<double>(terms[static_cast<size_t>(j)]);
    }
}
// acc[t] = the larger (smaller) of acc[t] and p[t], a NaN once met staying, column by column.
[[gnu::target_clones("avx512f", "avx2", "default")]] void maxColumnsWide(float* acc, const float* p, int64_t width) {
    for (int64_t t = 0; t < width; ++t) acc[t] = p[t] > acc[t] || p[t] != p[t] ? p[t] : acc[t];
}
[[gnu::target_clones("avx512f", "avx2", "default")]] void minColumnsWide(float* acc, const float* p, int64_t width) {
    for (int64_t t = 0; t < width; ++t) acc[t] = p[t] < acc[t] || p[t] != p[t] ? p[t] : acc[t];
}

// Outputs that lie along x's last axis (kept) take their elements a tile of this many outputs at a time:
// each reduced position is then one contiguous run of x.
constexpr int64_t kTile = 256;

// ---- reductions ----
// A reduction is given its outputs one of two ways (see reduceOutputs): one output at a time with
// `eachRow`, which hands over the output's elements as contiguous rows, or a tile of `width` consecutive
// outputs with `eachPosition`, which hands over, for every reduced position in turn, the tile's elements
// at it (p[t] for output t).

// One fold, its accumulator mapped by `finish` to the output.
template <class F, class Finish>
struct FoldReduction {
    F fold;
    Finish finish;

    template <class Rows>
    auto overRows(Rows eachRow) const {
        auto acc = fold.start;
        eachRow([&](const auto* row, int64_t n) { acc = fold.merge(acc, foldRow(row, n, fold)); });
        return finish(acc);
    }
    template <class Positions, class Out>
    void overTile(int64_t width, Positions eachPosition, Out* out) const {
        std::array<decltype(fold.start), kTile> acc;
        std::fill_n(acc.begin(), width, fold.start);
        eachPosition([&](const auto* p) {
            for (int64_t t = 0; t < width; ++t)
                acc[static_cast<size_t>(t)] = fold.add(acc[static_cast<size_t>(t)], p[t]);
        });
        for (int64_t t = 0; t < width; ++t) out[t] = finish(acc[static_cast<size_t>(t)]);
    }
};
template <class F, class Finish>
FoldReduction(F, Finish) -> FoldReduction<F, Finish>;

// Sums of fp32 rows and columns (sum, mean, log_sum) at vector width, the accumulator double.
template <class Finish>
struct WideSumReduction {
    Finish finish;

    template <class Rows>
    auto overRows(Rows eachRow) const {
        double acc = 0.0;
        eachRow([&](const float* row, int64_t n) { acc += sumRowWide(row, n); });
        return finish(acc);
    }
    template <class Positions, class Out>
    void overTile(int64_t width, Positions eachPosition, Out* out) const {
        std::array<double, kTile> acc{};
        eachPosition([&](const float* p) { addColumnsWide(acc.data(), p, width); });
        for (int64_t t = 0; t < width; ++t) out[t] = finish(acc[static_cast<size_t>(t)]);
    }
    // overTile for positions one stride apart.
    template <class Out>
    void overColumns(int64_t width, const float* x, int64_t positions, int64_t stride, Out* out) const {
        std::array<double, kTile> acc;
        sumColumnsWide(acc.data(), x, width, positions, stride);
        for (int64_t t = 0; t < width; ++t) out[t] = finish(acc[static_cast<size_t>(t)]);
    }
};
template <class Finish>
WideSumReduction(Finish) -> WideSumReduction<Finish>;

// The largest (or smallest) element of fp32 rows and columns at vector width; a row holding a NaN is
// taken again by the fold, which says which NaN.
template <bool greatest>
struct WideExtremeReduction {
    static float row(const float* x, int64_t n) {
        bool nan = false;
        const float best = greatest ? maxRowWide(x, n, nan) : minRowWide(x, n, nan);
        return nan ? foldRow(x, n, extremeFold<float, greatest>()) : best;
    }
    template <class Rows>
    float overRows(Rows eachRow) const {
        const auto fold = extremeFold<float, greatest>();
        float acc = fold.start;
        eachRow([&](const float* x, int64_t n) { acc = fold.merge(acc, row(x, n)); });
        return acc;
    }
    static void columns(float* acc, const float* p, int64_t width) {
        if constexpr (greatest)
            maxColumnsWide(acc, p, width);
        else
            minColumnsWide(acc, p, width);
    }
    template <class Positions, class Out>
    void overTile(int64_t width, Positions eachPosition, Out* out) const {
        std::array<float, kTile> acc;
        std::fill_n(acc.begin(), width, extremeFold<float, greatest>().start);
        eachPosition([&](const float* p) { columns(acc.data(), p, width); });
        std::copy_n(acc.begin(), width, out);
    }
};

// max + ln Σ e^(x − max): two passes over the elements. All −∞ (or nothing) gives −∞ and a +∞ gives +∞
// (subtracting it would make NaN); a NaN gives NaN.
template <class T, class Finish>
struct LogSumExpReduction {
    Finish finish;

    static float combined(float largest, double sum) {
        if (!std::isfinite(largest)) return largest;
        return static_cast<float>(static_cast<double>(largest) + std::log(sum));
    }
    template <class Rows>
    auto overRows(Rows eachRow) const {
        const auto most = extremeFold<T, true>();
        float largest = most.start;
        eachRow([&](const T* row, int64_t n) {
            if constexpr (std::is_same_v<T, float>)
                largest = most.merge(largest, WideExtremeReduction<true>::row(row, n));
            else
                largest = most.merge(largest, foldRow(row, n, most));
        });
        double sum = 0.0;
        if (std::isfinite(largest)) {
            if constexpr (std::is_same_v<T, float>) {
                eachRow([&](const T* row, int64_t n) { sum += expSumRowWide(row, n, largest); });
            } else {
                const auto terms = expFold<T>(largest);
                eachRow([&](const T* row, int64_t n) { sum += foldRow(row, n, terms); });
            }
        }
        return finish(combined(largest, sum));
    }
    template <class Positions, class Out>
    void overTile(int64_t width, Positions eachPosition, Out* out) const {
        std::array<float, kTile> largest;
        std::array<double, kTile> sum{};
        std::fill_n(largest.begin(), width, -std::numeric_limits<float>::infinity());
        eachPosition([&](const T* p) {
            if constexpr (std::is_same_v<T, float>)
                maxColumnsWide(largest.data(), p, width);
            else
                for (int64_t t = 0; t < width; ++t)
                    largest[static_cast<size_t>(t)] = greater(largest[static_cast<size_t>(t)], asFloat(p[t]));
        });
        // Columns whose largest is not finite take no sum: their terms would be NaN, and are not used.
        eachPosition([&](const T* p) {
            if constexpr (std::is_same_v<T, float>)
                expSumColumnsWide(sum.data(), p, largest.data(), width);
            else
                for (int64_t t = 0; t < width; ++t)
                    sum[static_cast<size_t>(t)] +=
                        static_cast<double>(expNonPositive(asFloat(p[t]) - largest[static_cast<size_t>(t)]));
        });
        for (int64_t t = 0; t < width; ++t)
            out[t] = finish(combined(largest[static_cast<size_t>(t)], sum[static_cast<size_t>(t)]));
    }
};

// The offset of index `index` of a walk.
int64_t stridedOffset(std::span<const int64_t> lengths, std::span<const int64_t> strides, int64_t index) {
    int64_t offset = 0;
    forEachStrided(lengths, strides, 0, index, 1, [&](int64_t at) { offset = at; });
    return offset;
}

// Runs `reduction` for every output of x split by `split` (reduced axes ascending), output k (row-major
// over the kept axes) into out[k]. When x's last axis is reduced each output's elements are rows of it,
// else tiles of outputs along the last kept axis read x a run at a time. Either way outputs are cut into
// independent ranges, each output reduced the same way wherever its range runs: the same bits on any
// number of threads. `cost` is what one element costs in element visits.
template <class T, class Reduction, class Out>
void reduceOutputs(const T* x, const AxisSplit& split, int64_t cost, const Reduction& reduction, Out* out) {
    if (split.keptCount == 0) return;
    const int64_t work = split.keptCount * split.reducedCount * cost;
    const std::span<const int64_t> keptLengths(split.keptLengths), keptStrides(split.keptStrides);
    const std::span<const int64_t> reducedLengths(split.reducedLengths), reducedStrides(split.reducedStrides);
    if (!reducedLengths.empty() && reducedStrides.back() == 1) {
        const int64_t rowLength = reducedLengths.back();
        const auto outerLengths = reducedLengths.first(reducedLengths.size() - 1);
        const auto outerStrides = reducedStrides.first(reducedStrides.size() - 1);
        auto range = [&](int64_t begin, int64_t end) {
            int64_t k = begin;
            forEachStrided(keptLengths, keptStrides, 0, begin, end - begin, [&](int64_t base) {
                out[k++] = reduction.overRows([&](auto visitRow) {
                    if (outerLengths.empty())
                        visitRow(x + base, rowLength);
                    else
                        forEachStrided(outerLengths, outerStrides, base,
                                       [&](int64_t at) { visitRow(x + at, rowLength); });
                });
            });
        };
        runParts(split.keptCount, kernelParts(work, split.keptCount), range);
        return;
    }
    // Consecutive outputs along the last kept axis, when it is contiguous (it is, the reduced axes being
    // ascending, unless nothing is reduced or kept), are read together.
    const bool alongLast = !keptLengths.empty() && keptStrides.back() == 1;
    const int64_t run = alongLast ? keptLengths.back() : 1;
    const auto outerLengths = alongLast ? keptLengths.first(keptLengths.size() - 1) : keptLengths;
    const auto outerStrides = alongLast ? keptStrides.first(keptStrides.size() - 1) : keptStrides;
    const int64_t tiles = (run + kTile - 1) / kTile;
    const int64_t units = split.keptCount / run * tiles;
    auto range = [&](int64_t begin, int64_t end) {
        for (int64_t u = begin; u < end; ++u) {
            const int64_t outer = u / tiles, first = u % tiles * kTile;
            const int64_t base = stridedOffset(outerLengths, outerStrides, outer) + first;
            const int64_t width = std::min(kTile, run - first);
            // One reduced axis: its rows a stride apart, taken a strip of columns at a time where the
            // reduction can.
            if constexpr (requires { reduction.overColumns(width, x, int64_t{0}, int64_t{0}, out); }) {
                if (reducedLengths.size() == 1) {
                    reduction.overColumns(width, x + base, reducedLengths[0], reducedStrides[0],
                                          out + outer * run + first);
                    continue;
                }
            }
            reduction.overTile(
                width,
                [&](auto visitPosition) {
                    forEachStrided(reducedLengths, reducedStrides, base, [&](int64_t at) { visitPosition(x + at); });
                },
                out + outer * run + first);
        }
    };
    runParts(units, kernelParts(work, units), range);
}

template <class T>
void argExtremeT(bool greatest, const T* x, const Shape& xShape, int64_t axis, int32_t* out) {
    const int64_t axes[] = {axis};
    const AxisSplit split = splitAxes(xShape, axes);
    const int64_t n = split.reducedCount;
    if (n == 0) std::fill_n(out, split.keptCount, 0);
    if (split.keptCount == 0 || n == 0) return;
    const int64_t stride = split.reducedStrides.empty() ? 0 : split.reducedStrides[0];
    auto range = [&](int64_t begin, int64_t end) {
        int32_t* o = out + begin;
        forEachStrided(split.keptLengths, split.keptStrides, 0, begin, end - begin, [&](int64_t base) {
            const T* values = x + base;
            int64_t bestIndex = 0;
            T best = values[0];
            for (int64_t r = 1; r < n; ++r) {
                const T v = values[r * stride];
                if constexpr (std::is_same_v<T, float>) {
                    if (std::isnan(best)) break;
                    if (std::isnan(v)) {
                        bestIndex = r;
                        break;
                    }
                }
                if (greatest ? v > best : v < best) {
                    best = v;
                    bestIndex = r;
                }
            }
            *o++ = static_cast<int32_t>(bestIndex);
        });
    };
    runParts(split.keptCount, kernelParts(split.keptCount * n, split.keptCount), range);
}

}  // namespace

Shape reducedShape(const Shape& xShape, const std::vector<int64_t>& axes, bool keepDims) {
    const Shape all = allAxesWhenEmpty(axes, xShape.size());
    Shape out;
    for (size_t i = 0; i < xShape.size(); ++i) {
        const bool reduced = std::find(all.begin(), all.end(), static_cast<int64_t>(i)) != all.end();
        if (!reduced)
            out.push_back(xShape[i]);
        else if (keepDims)
            out.push_back(1);
    }
    return out;
}

void reduceFloat(ReduceOp op, const float* x, const Shape& xShape, const std::vector<int64_t>& axes, float* out) {
    const AxisSplit split = splitAxes(xShape, ascendingAxes(axes, xShape.size()));
    const auto count = static_cast<double>(split.reducedCount);
    const auto same = [](float v) { return v; };
    const auto toFloat = [](double v) { return static_cast<float>(v); };
    switch (op) {
        case ReduceOp::sum: return reduceOutputs(x, split, kCheapElement, WideSumReduction{toFloat}, out);
        case ReduceOp::mean: {
            // An empty mean is 0/0: NaN.
            const auto mean = [count](double sum) { return static_cast<float>(sum / count); };
            return reduceOutputs(x, split, kCheapElement, WideSumReduction{mean}, out);
        }
        case ReduceOp::logSum: {
            const auto logOf = [](double sum) { return static_cast<float>(std::log(sum)); };
            return reduceOutputs(x, split, kCheapElement, WideSumReduction{logOf}, out);
        }
        case ReduceOp::prod:
            return reduceOutputs(x, split, kCheapElement, FoldReduction{productFold<float>(), toFloat}, out);
        case ReduceOp::max: return reduceOutputs(x, split, kCheapElement, WideExtremeReduction<true>{}, out);
        case ReduceOp::min: return reduceOutputs(x, split, kCheapElement, WideExtremeReduction<false>{}, out);
        case ReduceOp::sumSquare:
            return reduceOutputs(x, split, kCheapElement, FoldReduction{squareFold<float>(), toFloat}, out);
        case ReduceOp::l2Norm: {
            const auto root = [](double sum) { return static_cast<float>(std::sqrt(sum)); };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{squareFold<float>(), root}, out);
        }
        case ReduceOp::l1Norm:
            return reduceOutputs(x, split, kCheapElement, FoldReduction{absFold<float>(), toFloat}, out);
        case ReduceOp::logSumExp:
            return reduceOutputs(x, split, kCostlyElement, LogSumExpReduction<float, decltype(same)>{same}, out);
    }
    failMalformed("unknown reduction");
}

void reduceInt32(ReduceOp op, const int32_t* x, const Shape& xShape, const std::vector<int64_t>& axes, int32_t* out) {
    const AxisSplit split = splitAxes(xShape, ascendingAxes(axes, xShape.size()));
    const auto wrapped = [](uint32_t v) { return static_cast<int32_t>(v); };
    const auto same = [](int32_t v) { return v; };
    const auto bits = [](int32_t v) { return static_cast<uint32_t>(v); };
    switch (op) {
        case ReduceOp::sum:
            return reduceOutputs(x, split, kCheapElement, FoldReduction{wrappingSumFold(bits), wrapped}, out);
        case ReduceOp::mean: {
            // Exact: at most 2^31 terms of at most 2^31.
            const int64_t count = split.reducedCount;
            const auto fold = Fold{int64_t{0}, [](int64_t a, int32_t v) { return a + v; }, plus};
            const auto mean = [count](int64_t sum) { return count == 0 ? 0 : static_cast<int32_t>(sum / count); };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{fold, mean}, out);
        }
        case ReduceOp::prod: {
            const auto fold =
                Fold{uint32_t{1}, [](uint32_t a, int32_t v) { return a * static_cast<uint32_t>(v); }, times};
            return reduceOutputs(x, split, kCheapElement, FoldReduction{fold, wrapped}, out);
        }
        case ReduceOp::max: {
            const auto pick = [](int32_t a, int32_t v) { return std::max(a, v); };
            const auto fold = Fold{std::numeric_limits<int32_t>::min(), pick, pick};
            return reduceOutputs(x, split, kCheapElement, FoldReduction{fold, same}, out);
        }
        case ReduceOp::min: {
            const auto pick = [](int32_t a, int32_t v) { return std::min(a, v); };
            const auto fold = Fold{std::numeric_limits<int32_t>::max(), pick, pick};
            return reduceOutputs(x, split, kCheapElement, FoldReduction{fold, same}, out);
        }
        case ReduceOp::sumSquare: {
            const auto square = [](int32_t v) { return static_cast<uint32_t>(v) * static_cast<uint32_t>(v); };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{wrappingSumFold(square), wrapped}, out);
        }
        case ReduceOp::l1Norm: {
            const auto magnitude = [](int32_t v) {
                const auto u = static_cast<uint32_t>(v);
                return v < 0 ? 0u - u : u;
            };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{wrappingSumFold(magnitude), wrapped}, out);
        }
        // No integer meaning: computed over the values as float, then converted as a cast would.
        case ReduceOp::l2Norm: {
            const auto root = [](double sum) { return reduceToInt32(static_cast<float>(std::sqrt(sum))); };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{squareFold<int32_t>(), root}, out);
        }
        case ReduceOp::logSum: {
            const auto logOf = [](double sum) { return reduceToInt32(static_cast<float>(std::log(sum))); };
            return reduceOutputs(x, split, kCheapElement, FoldReduction{sumFold<int32_t>(), logOf}, out);
        }
        case ReduceOp::logSumExp: {
            const auto convert = [](float v) { return reduceToInt32(v); };
            return reduceOutputs(x, split, kCostlyElement, LogSumExpReduction<int32_t, decltype(convert)>{convert},
                                 out);
        }
    }
    failMalformed("unknown reduction");
}

void argExtremeFloat(bool greatest, const float* x, const Shape& xShape, int64_t axis, int32_t* out) {
    argExtremeT(greatest, x, xShape, axis, out);
}
void argExtremeInt32(bool greatest, const int32_t* x, const Shape& xShape, int64_t axis, int32_t* out) {
    argExtremeT(greatest, x, xShape, axis, out);
}

namespace {

// The elements of one layer_norm group, contiguous: offset r for the r-th.
struct ContiguousGroup {
    int64_t n;

    // Σ value(offset) in eight lanes added in a fixed order, so that the loop vectorises.
    template <class Value>
    float laneSum(Value value) const {
        std::array<float, kLanes> lanes{};
        int64_t r = 0;
        for (; r + kLanes <= n; r += kLanes)
            for (int64_t j = 0; j < kLanes; ++j) lanes[static_cast<size_t>(j)] += value(r + j);
        for (int64_t j = 0; r + j < n; ++j) lanes[static_cast<size_t>(j)] += value(r + j);
        return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    }
    template <class Visit>
    void forEach(Visit visit) const {
        for (int64_t r = 0; r < n; ++r) visit(r, r);
    }
};

// The elements of one layer_norm group spread over strided dimensions, the r-th at the walk's r-th offset;
// lane sums take the same terms in the same order as a contiguous group's.
struct StridedGroup {
    std::span<const int64_t> lengths, strides;

    template <class Value>
    float laneSum(Value value) const {
        std::array<float, kLanes> lanes{};
        int64_t r = 0;
        forEachStrided(lengths, strides, 0, [&](int64_t at) { lanes[static_cast<size_t>(r++ % kLanes)] += value(at); });
        return ((lanes[0] + lanes[1]) + (lanes[2] + lanes[3])) + ((lanes[4] + lanes[5]) + (lanes[6] + lanes[7]));
    }
    template <class Visit>
    void forEach(Visit visit) const {
        int64_t r = 0;
        forEachStrided(lengths, strides, 0, [&](int64_t at) { visit(r++, at); });
    }
};

// One group of layer_norm of n elements, the r-th taking gamma[r] and beta[r].
template <class Group>
void layerNormGroup(const float* x, const Group& group, int64_t n, const float* gamma, const float* beta, float epsilon,
                    float* out) {
    const auto count = static_cast<float>(n);
    const float mean = group.laneSum([&](int64_t at) { return x[at]; }) / count;
    const float squares = group.laneSum([&](int64_t at) {
        const float d = x[at] - mean;
        return d * d;
    });
    const float scale = 1.0f / std::sqrt(squares / count + epsilon);
    group.forEach([&](int64_t r, int64_t at) {
        float v = (x[at] - mean) * scale;
        if (gamma != nullptr) v *= gamma[r];
        if (beta != nullptr) v += beta[r];
        out[at] = v;
    });
}

}  // namespace

// Groups are independent: ranges of them run on the pool when there are many. Trailing axes in their
// order (the usual last axis) are contiguous groups.
void layerNorm(const float* x, const Shape& xShape, const std::vector<int64_t>& axes, const float* gamma,
               const float* beta, float epsilon, float* out) {
    const Shape reducedAxes = allAxesWhenEmpty(axes, xShape.size());
    const int64_t count = shapeCount(xShape);
    if (count == 0) return;
    bool trailing = true;
    for (size_t i = 0; i < reducedAxes.size(); ++i)
        trailing = trailing && reducedAxes[i] == static_cast<int64_t>(xShape.size() - reducedAxes.size() + i);
    constexpr int64_t kPasses = 4;
    if (trailing) {
        int64_t n = 1;
        for (int64_t a : reducedAxes) n *= xShape[static_cast<size_t>(a)];
        const int64_t groups = count / n;
        auto range = [&](int64_t begin, int64_t end) {
            for (int64_t g = begin; g < end; ++g)
                layerNormGroup(x + g * n, ContiguousGroup{n}, n, gamma, beta, epsilon, out + g * n);
        };
        runParts(groups, kernelParts(count * kPasses, groups), range);
        return;
    }
    // Reduced axes in the order listed (gamma's and beta's), the groups walked over the kept ones.
    const AxisSplit split = splitAxes(xShape, reducedAxes);
    const StridedGroup group{split.reducedLengths, split.reducedStrides};
    auto range = [&](int64_t begin, int64_t end) {
        forEachStrided(split.keptLengths, split.keptStrides, 0, begin, end - begin, [&](int64_t base) {
            layerNormGroup(x + base, group, split.reducedCount, gamma, beta, epsilon, out + base);
        });
    };
    runParts(split.keptCount, kernelParts(count * kPasses, split.keptCount), range);
}

}  // namespace coreml::runtime::kernels
