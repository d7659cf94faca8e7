#include "platform/concurrency/WorkerPool.hpp"
#include "platform/coreml/runtime/Budget.hpp"
#include "platform/coreml/runtime/Failure.hpp"
#include "platform/coreml/runtime/ops/KernelSupport.hpp"
#include "platform/coreml/runtime/ops/PackedGemm.hpp"
#include "tests/platform/coreml/runtime/ops/KernelTestSupport.hpp"
#include "tests/platform/coreml/runtime/ops/ProductPathTest.hpp"
#include "tests/support/Caught.hpp"

#include <algorithm>
#include <atomic>
#include <bit>
#include <chrono>
#include <condition_variable>
#include <limits>
#include <mutex>
#include <optional>
#include <thread>
#include <vector>

namespace {

using namespace coreml::runtime::kernels;
using namespace kerneltest;

struct MatmulCase {
    Shape x, y;
    bool transposeX, transposeY;
    Shape out;
};

// Reference: the definition in double, with rank-1 operands promoted and batch dimensions broadcast.
double matmulReference(const std::vector<float>& x, const Shape& xs, const std::vector<float>& y, const Shape& ys,
                       const MatmulCase& c, const std::vector<int64_t>& outAt) {
    Shape xm = xs.size() == 1 ? Shape{1, xs[0]} : xs;
    Shape ym = ys.size() == 1 ? Shape{ys[0], 1} : ys;
    std::vector<int64_t> at = outAt;
    if (xs.size() == 1) at.insert(at.end() - (ys.size() == 1 ? 0 : 1), 0);
    if (ys.size() == 1) at.push_back(0);
    const int64_t i = at[at.size() - 2];
    const int64_t j = at[at.size() - 1];
    const std::vector<int64_t> batch(at.begin(), at.end() - 2);
    const Shape xb(xm.begin(), xm.end() - 2), yb(ym.begin(), ym.end() - 2);
    const int64_t xBase = broadcastIndex(batch, xb), yBase = broadcastIndex(batch, yb);
    const int64_t xr = xm[xm.size() - 2], xc = xm[xm.size() - 1], yr = ym[ym.size() - 2], yc = ym[ym.size() - 1];
    const bool tx = c.transposeX && xs.size() > 1, ty = c.transposeY && ys.size() > 1;
    const int64_t k = tx ? xr : xc;
    double sum = 0;
    for (int64_t kk = 0; kk < k; ++kk) {
        const double a = x[static_cast<size_t>(xBase * xr * xc + (tx ? kk * xc + i : i * xc + kk))];
        const double b = y[static_cast<size_t>(yBase * yr * yc + (ty ? j * yc + kk : kk * yc + j))];
        sum += a * b;
    }
    return sum;
}

// The float products' tables, on the packed product and on the matrix library.
class CoremlMatrixProducts : public ProductPathTest {};
INSTANTIATE_PRODUCT_PATHS(CoremlMatrixProducts);

// Inputs in [-1, 1): |error| ≤ 1e-6·K + 1e-6·|result| covers fp32 accumulation over K terms.
TEST_P(CoremlMatrixProducts, MatmulFollowsNumPyShapes) {
    const MatmulCase cases[] = {
        {{2, 3}, {3, 4}, false, false, {2, 4}},
        {{3, 2}, {3, 4}, true, false, {2, 4}},
        {{2, 3}, {4, 3}, false, true, {2, 4}},
        {{3, 2}, {4, 3}, true, true, {2, 4}},
        {{5}, {5, 3}, false, false, {3}},
        {{2, 5}, {5}, false, false, {2}},
        {{5}, {5}, false, false, {}},
        {{4}, {2, 4, 3}, false, false, {2, 3}},
        {{2, 1, 3, 4}, {5, 4, 2}, false, false, {2, 5, 3, 2}},
        {{3, 2, 4}, {4, 6}, false, false, {3, 2, 6}},
        {{1, 4, 7}, {3, 5, 7}, false, true, {3, 4, 5}},
        {{2, 0, 3}, {3, 2}, false, false, {2, 0, 2}},
        {{2, 3, 0}, {0, 2}, false, false, {2, 3, 2}},
    };
    for (const MatmulCase& c : cases) {
        SCOPED_TRACE(shapeName(c.x) + " " + shapeName(c.y) + " " + std::to_string(c.transposeX) +
                     std::to_string(c.transposeY));
        ASSERT_EQ(matmulShape(c.x, c.y, c.transposeX, c.transposeY), c.out);
        const auto x = valuesFor(c.x, 11, -1, 1);
        const auto y = valuesFor(c.y, 12, -1, 1);
        std::vector<float> out(static_cast<size_t>(countOf(c.out)), 99.0f);
        matmulFloat(x.data(), c.x, y.data(), c.y, c.transposeX, c.transposeY, out.data());
        const int64_t k = c.x.size() == 1 ? c.x[0] : (c.transposeX ? c.x[c.x.size() - 2] : c.x.back());
        for (int64_t i = 0; i < countOf(c.out); ++i) {
            const double want = matmulReference(x, c.x, y, c.y, c, coordinates(i, c.out));
            ASSERT_TRUE(within(out[static_cast<size_t>(i)], want, {1e-6 * static_cast<double>(k), 1e-6})) << i;
        }
    }
}

TEST(CoremlMatrixKernels, MismatchedInnerOrBatchDimensionsAreRefused) {
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] {
        matmulShape({2, 3}, {4, 2}, false, false);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] {
        matmulShape({2, 2, 3}, {3, 3, 2}, false, false);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([] { matmulShape({}, {3}, false, false); }));
    EXPECT_EQ(matmulShape({3, 2}, {4, 3}, true, true), (Shape{2, 4}));
}

TEST(CoremlMatrixKernels, IntegerProductsWrap) {
    const std::vector<int32_t> x{65536, 3, -7, 2};  // [2, 2]
    const std::vector<int32_t> y{65536, 1, 2, -5};  // [2, 2]
    std::vector<int32_t> out(4);
    matmulInt32(x.data(), {2, 2}, y.data(), {2, 2}, false, false, out.data());
    // 65536·65536 wraps to 0.
    EXPECT_EQ(out, (std::vector<int32_t>{0 + 3 * 2, 65536 + 3 * -5, -7 * 65536 + 2 * 2, -7 + 2 * -5}));
    const std::vector<int32_t> bias{std::numeric_limits<int32_t>::max(), 0};
    const std::vector<int32_t> w{1, 0, 0, 1};
    const std::vector<int32_t> one{1, 5};
    std::vector<int32_t> lin(2);
    linearInt32(one.data(), 1, 2, w.data(), bias.data(), 2, lin.data());
    EXPECT_EQ(lin, (std::vector<int32_t>{std::numeric_limits<int32_t>::min(), 5}));
}

// linear: x [rows, Din] · Wᵀ + b, tolerance as for matmul.
TEST_P(CoremlMatrixProducts, LinearIsXTimesWeightTransposedPlusBias) {
    struct LinearCase {
        int64_t rows, inner, outer;
        bool bias;
    };
    for (const LinearCase c : {LinearCase{1, 4, 3, true}, LinearCase{6, 16, 5, false}, LinearCase{3, 1, 1, true},
                               LinearCase{2, 33, 7, true}}) {
        const auto x = valuesFor({c.rows, c.inner}, 21, -1, 1);
        const auto w = valuesFor({c.outer, c.inner}, 22, -1, 1);
        const auto b = valuesFor({c.outer}, 23, -1, 1);
        std::vector<float> out(static_cast<size_t>(c.rows * c.outer));
        linearFloat(x.data(), c.rows, c.inner, w.data(), c.bias ? b.data() : nullptr, c.outer, out.data());
        for (int64_t r = 0; r < c.rows; ++r)
            for (int64_t o = 0; o < c.outer; ++o) {
                double want = c.bias ? b[static_cast<size_t>(o)] : 0.0;
                for (int64_t i = 0; i < c.inner; ++i)
                    want += static_cast<double>(x[static_cast<size_t>(r * c.inner + i)]) *
                            w[static_cast<size_t>(o * c.inner + i)];
                ASSERT_TRUE(within(out[static_cast<size_t>(r * c.outer + o)], want,
                                   {1e-6 * static_cast<double>(c.inner + 1), 1e-6}));
            }
    }
}

// On the pool or on the caller, cut into as many ranges as the kernels may or into the usual few: the same
// bits, and the product within fp32 accumulation of the definition.
TEST_P(CoremlMatrixProducts, ProductsGiveTheSameBitsHoweverTheyAreSpread) {
    struct SplitCase {
        int64_t m, n, k;
        bool ta, tb;
    };
    for (const SplitCase c : {SplitCase{200, 77, 300, false, true}, SplitCase{130, 129, 65, true, false},
                              SplitCase{3, 1000, 50, false, false}, SplitCase{1, 700, 640, false, true},
                              SplitCase{1, 2560, 640, true, false}, SplitCase{197, 300, 129, true, true},
                              SplitCase{800, 384, 256, false, true}, SplitCase{300, 5, 7, false, false},
                              // k so long that the rows of A are packed in several runs
                              SplitCase{100, 130, 65536, false, true},
                              // and so long that they are packed a block of k at a time
                              SplitCase{50, 40, 200000, false, true}, SplitCase{13, 70, 180000, true, false}}) {
        SCOPED_TRACE(std::to_string(c.m) + "×" + std::to_string(c.n) + "×" + std::to_string(c.k));
        const auto a = valuesFor({c.m, c.k}, 31, -1, 1);
        const auto b = valuesFor({c.k, c.n}, 32, -1, 1);
        const GemmOperand left{a.data(), c.ta ? c.m : c.k, c.ta}, right{b.data(), c.tb ? c.k : c.n, c.tb};
        std::vector<float> first(static_cast<size_t>(c.m * c.n), 99.0f);
        gemm(c.m, c.n, c.k, left, right, first.data(), c.n);
        for (int64_t i = 0; i < c.m; i += 7)
            for (int64_t j = 0; j < c.n; j += 5) {
                double want = 0;
                for (int64_t kk = 0; kk < c.k; ++kk)
                    want += static_cast<double>(a[static_cast<size_t>(c.ta ? kk * c.m + i : i * c.k + kk)]) *
                            b[static_cast<size_t>(c.tb ? j * c.k + kk : kk * c.n + j)];
                ASSERT_TRUE(
                    within(first[static_cast<size_t>(i * c.n + j)], want, {1e-6 * static_cast<double>(c.k), 1e-6}));
            }
        if (c.m > 1 && packedProductRuns()) {
            // The bits of one packed call over all of k, its rows of A packed whole.
            std::vector<float> whole(first.size(), 99.0f);
            packedProduct(c.m, c.n, c.k, left, right, whole.data(), c.n);
            EXPECT_TRUE(std::equal(whole.begin(), whole.end(), first.begin(), [](float p, float q) {
                return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q);
            }));
        }
        for (const bool pool : {false, true})
            for (const bool forced : {false, true}) {
                const KernelThreads threads(pool);
                std::optional<ForceKernelSplitting> force;
                if (forced) force.emplace();
                std::vector<float> out(first.size(), 99.0f);
                gemm(c.m, c.n, c.k, left, right, out.data(), c.n);
                EXPECT_TRUE(std::equal(
                    out.begin(), out.end(), first.begin(),
                    [](float p, float q) { return std::bit_cast<uint32_t>(p) == std::bit_cast<uint32_t>(q); }))
                    << "pool " << pool << ", forced " << forced;
            }
    }
}

// A range on a worker thread may grow its scratch past the cap (a kernel whose caller does not bound its
// floats, as a long sum's packed rows once were): the worker gives that back as the range ends, so that
// after a long product spread over the pool no thread keeps more than the cap. The total scratch of all
// threads is then no more than before (a worker's trimmed slot held at most the cap).
TEST(CoremlMatrixKernels, WorkersGiveBackScratchBeyondTheCapWhenTheirRangesEnd) {
    if (platform::processCpuCount() < 2) GTEST_SKIP() << "one CPU: the pool has no worker threads";
    const KernelThreads threads(true);
    const ForceKernelSplitting force;
    const std::thread::id caller = std::this_thread::get_id();
    constexpr int64_t kBeyond = kScratchBytesPerSlot / static_cast<int64_t>(sizeof(float)) + 4096;
    const int64_t before = allThreadsScratchBytes();
    std::atomic<int64_t> grown{0};
    auto range = [&](int64_t, int64_t) {
        if (std::this_thread::get_id() == caller) return;
        threadScratch(ScratchSlot::scores, kBeyond)[kBeyond - 1] = 1.0f;
        grown.fetch_add(1);
    };
    // The calling thread may take every range for a while on a busy host: bounded by a deadline.
    const auto giveUp = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (grown.load() == 0 && std::chrono::steady_clock::now() < giveUp) runParts(8, 8, range);
    ASSERT_GT(grown.load(), 0);
    EXPECT_LE(allThreadsScratchBytes(), before);
}

// Scratch that several threads grow for one prediction is held in its account together while it lives,
// not checked one growth at a time: with room for `room` slots of 4 MiB, threads growing one each while
// the others hold theirs see the first `room` grow and the rest refused as a limit of the process. A
// thread's slot gone with its thread leaves the account; so does all that is held when the run ends,
// and a slot that goes after that takes nothing away twice.
TEST(CoremlMatrixKernels, ScratchGrownOnSeveralThreadsIsHeldTogether) {
    using coreml::runtime::PredictionBudget;
    constexpr int64_t kFloats = int64_t{1} << 20;
    constexpr int64_t kBytes = kFloats * static_cast<int64_t>(sizeof(float));
    for (int threads = 1; threads <= 4; ++threads)
        for (int room = 0; room <= threads; ++room)
            for (const bool endFirst : {false, true}) {
                SCOPED_TRACE(std::to_string(threads) + " threads, room for " + std::to_string(room) +
                             (endFirst ? ", the run ending first" : ", the threads ending first"));
                const auto budget = std::make_shared<PredictionBudget>();
                budget->start(room * kBytes + kBytes / 2, coreml::runtime::kMaxElementOperations);
                std::mutex mutex;
                std::condition_variable changed;
                int turn = 0;
                bool release = false;
                std::vector<int> grew(static_cast<size_t>(threads), -1);
                std::vector<std::thread> growing;
                for (int i = 0; i < threads; ++i)
                    growing.emplace_back([&, i] {
                        const PredictionBudget::Open open(budget);
                        std::unique_lock lock(mutex);
                        changed.wait(lock, [&] { return turn == i; });
                        const auto refused = testsupport::caught<coreml::runtime::RuntimeFailure>(
                            [&] { threadScratch(ScratchSlot::columns, kFloats)[kFloats - 1] = 1.0f; });
                        grew[static_cast<size_t>(i)] =
                            refused ? (refused->kind() == coreml::MLModelError::Kind::resourceLimit ? 0 : 2) : 1;
                        ++turn;
                        changed.notify_all();
                        changed.wait(lock, [&] { return release; });
                    });
                {
                    std::unique_lock lock(mutex);
                    changed.wait(lock, [&] { return turn == threads; });
                }
                for (int i = 0; i < threads; ++i) EXPECT_EQ(grew[static_cast<size_t>(i)], i < room ? 1 : 0) << i;
                EXPECT_EQ(budget->liveBytes(), std::min(room, threads) * kBytes);
                if (endFirst) {
                    budget->endRun();
                    EXPECT_EQ(budget->liveBytes(), 0);
                }
                {
                    const std::lock_guard lock(mutex);
                    release = true;
                }
                changed.notify_all();
                for (auto& thread : growing) thread.join();
                EXPECT_EQ(budget->liveBytes(), 0);
                budget->endRun();
                EXPECT_EQ(budget->liveBytes(), 0);
            }
}

// Products at sizes that leave partial tiles in every direction (rows, columns, blocks of k), in every
// layout, their operands stored with gaps between rows that hold NaN (a read past a row's end shows) and
// C written into a wider matrix whose gaps must keep their bits and whose old NaNs must not leak in. Each
// element is within the bound of any order of a float sum of k products.
TEST_P(CoremlMatrixProducts, ProductsOfAwkwardSizesStayWithinTheSumsBound) {
    struct AwkwardCase {
        int64_t m, n, k;
        bool ta, tb;
    };
    const AwkwardCase cases[] = {
        {2, 1, 1, false, true},      {13, 33, 257, false, true},  {11, 31, 255, true, false},
        {25, 17, 513, false, false}, {12, 32, 256, true, true},   {37, 65, 3, false, true},
        {5, 100, 700, true, true},   {190, 70, 129, false, true}, {3, 47, 1030, false, false},
        {24, 48, 512, false, true},  {97, 2, 300, true, false},
    };
    constexpr int64_t gap = 3;
    const float nan = std::numeric_limits<float>::quiet_NaN();
    for (const AwkwardCase& c : cases) {
        SCOPED_TRACE(std::to_string(c.m) + "×" + std::to_string(c.n) + "×" + std::to_string(c.k) + (c.ta ? " Aᵀ" : "") +
                     (c.tb ? " Bᵀ" : ""));
        // Stored shapes and leading dimensions, each row `gap` longer than the operand needs.
        const int64_t aRows = c.ta ? c.k : c.m, aColumns = c.ta ? c.m : c.k;
        const int64_t bRows = c.tb ? c.n : c.k, bColumns = c.tb ? c.k : c.n;
        const int64_t lda = aColumns + gap, ldb = bColumns + gap, ldc = c.n + gap;
        const auto aValues = valuesFor({aRows, aColumns}, 41, -1, 1);
        const auto bValues = valuesFor({bRows, bColumns}, 42, -1, 1);
        std::vector<float> a(static_cast<size_t>(aRows * lda), nan), b(static_cast<size_t>(bRows * ldb), nan);
        for (int64_t r = 0; r < aRows; ++r) std::copy_n(aValues.begin() + r * aColumns, aColumns, a.begin() + r * lda);
        for (int64_t r = 0; r < bRows; ++r) std::copy_n(bValues.begin() + r * bColumns, bColumns, b.begin() + r * ldb);
        const auto at = [&](const std::vector<float>& v, int64_t ld, bool t, int64_t row, int64_t column) {
            return static_cast<double>(v[static_cast<size_t>(t ? column * ld + row : row * ld + column)]);
        };
        std::vector<float> out(static_cast<size_t>(c.m * ldc), nan);
        for (int64_t i = 0; i < c.m; ++i) std::fill_n(out.begin() + i * ldc + c.n, gap, -7.0f);
        gemm(c.m, c.n, c.k, {a.data(), lda, c.ta}, {b.data(), ldb, c.tb}, out.data(), ldc);
        for (int64_t i = 0; i < c.m; ++i) {
            for (int64_t j = 0; j < c.n; ++j) {
                double want = 0, magnitude = 0;
                for (int64_t kk = 0; kk < c.k; ++kk) {
                    const double p = at(a, lda, c.ta, i, kk) * at(b, ldb, c.tb, kk, j);
                    want += p;
                    magnitude += std::fabs(p);
                }
                const double k = static_cast<double>(c.k);
                const double got = out[static_cast<size_t>(i * ldc + j)];
                ASSERT_LE(std::fabs(got - want), 2.0 * k * 0x1p-24 / (1 - k * 0x1p-24) * magnitude)
                    << "at " << i << ", " << j << ": " << got << " against " << want;
            }
            for (int64_t j = c.n; j < ldc; ++j) ASSERT_EQ(out[static_cast<size_t>(i * ldc + j)], -7.0f) << i;
        }
    }
}

// One row (a decoder's step) in every layout its operands come in: the row read along a stored column
// (every `lda`-th element), the matrix stored either way, whatever the output held before (NaN included).
TEST(CoremlMatrixKernels, OneRowProductsReadEveryLayout) {
    struct RowCase {
        int64_t n, k, lda;
        bool ta, tb;
    };
    for (const RowCase c :
         {RowCase{700, 640, 640, false, true}, RowCase{700, 640, 1, true, false}, RowCase{130, 33, 3, true, true},
          RowCase{5, 9, 9, false, false}, RowCase{200, 1, 4, true, true}}) {
        SCOPED_TRACE(std::to_string(c.n) + "×" + std::to_string(c.k) + " lda " + std::to_string(c.lda) + " " +
                     std::to_string(c.ta) + std::to_string(c.tb));
        // A transposed row is column 0 of a stored [k, lda]; else the row is stored as it is.
        const auto a = valuesFor({c.ta ? c.k : 1, c.lda}, 41, -1, 1);
        const auto b = valuesFor({c.k, c.n}, 42, -1, 1);
        const GemmOperand left{a.data(), c.lda, c.ta}, right{b.data(), c.tb ? c.k : c.n, c.tb};
        std::vector<float> out(static_cast<size_t>(c.n), std::numeric_limits<float>::quiet_NaN());
        gemm(1, c.n, c.k, left, right, out.data(), c.n);
        for (int64_t j = 0; j < c.n; ++j) {
            double want = 0;
            for (int64_t kk = 0; kk < c.k; ++kk)
                want += static_cast<double>(a[static_cast<size_t>(c.ta ? kk * c.lda : kk)]) *
                        b[static_cast<size_t>(c.tb ? j * c.k + kk : kk * c.n + j)];
            ASSERT_TRUE(within(out[static_cast<size_t>(j)], want, {1e-6 * static_cast<double>(c.k), 1e-6})) << j;
        }
    }
}

TEST(CoremlMatrixKernels, SizesBeyondTheLibrarysIntsAreRefusedBeforeAnyProduct) {
    // No operand is touched: the sizes alone are refused.
    const int64_t huge = int64_t{1} << 31;
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        gemm(huge, 1, 1, {nullptr, 1, false}, {nullptr, 1, false}, nullptr, 1);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>([&] {
        gemm(2, 2, 2, {nullptr, huge, false}, {nullptr, 2, false}, nullptr, 2);
    }));
    EXPECT_TRUE(testsupport::caught<coreml::runtime::RuntimeFailure>(
        [&] { linearFloat(nullptr, 1, huge, nullptr, nullptr, 1, nullptr); }));
    EXPECT_EQ(blasSize(std::numeric_limits<int>::max()), std::numeric_limits<int>::max());
}

}  // namespace
