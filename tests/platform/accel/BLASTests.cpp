#include "platform/accel/BLAS.hpp"
#include "tests/support/ChildProcess.hpp"

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <gtest/gtest.h>
#include <optional>
#include <sched.h>
#include <string>
#include <vector>

// The library's own, for the host a row plays.
extern "C" void openblas_set_num_threads(int num_threads);
extern "C" int openblas_get_num_threads(void);

namespace {

struct CopyCase {
    const char* name;
    int n;
    int incx;
    int incy;
    std::vector<float> expected;  // y after the copy, y starting as 0, -1, -2, …
};

TEST(PlatformAccelBLAS, StridedCopyFollowsBothIncrements) {
    const std::vector<float> x{10, 11, 12, 13, 14, 15, 16, 17};
    const std::vector<CopyCase> cases{
        {"dense", 3, 1, 1, {10, 11, 12, -3, -4, -5, -6, -7}},
        {"source strided", 3, 2, 1, {10, 12, 14, -3, -4, -5, -6, -7}},
        {"destination strided", 3, 1, 3, {10, -1, -2, 11, -4, -5, 12, -7}},
        {"both strided", 2, 4, 2, {10, -1, 14, -3, -4, -5, -6, -7}},
        {"negative source walks from the far end", 3, -1, 1, {12, 11, 10, -3, -4, -5, -6, -7}},
        {"negative destination", 3, 1, -2, {12, -1, 11, -3, 10, -5, -6, -7}},
        {"nothing to copy", 0, 1, 1, {0, -1, -2, -3, -4, -5, -6, -7}},
        {"negative count copies nothing", -4, 1, 1, {0, -1, -2, -3, -4, -5, -6, -7}},
    };
    for (const auto& c : cases) {
        std::vector<float> y{0, -1, -2, -3, -4, -5, -6, -7};
        platform::blas::cblas_scopy(c.n, x.data(), c.incx, y.data(), c.incy);
        EXPECT_EQ(y, c.expected) << c.name;
    }
}

TEST(PlatformAccelBLAS, SinglePrecisionProductOfRowMajorMatrices) {
    // A (2 × 3) · B (3 × 2), exact in float.
    const std::vector<float> a{1, 2, 3, 4, 5, 6};
    const std::vector<float> b{1, 0.5f, -1, 2, 0.25f, 4};
    std::vector<float> c{100, 100, 100, 100};
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, 2, 2, 3, 1.0f, a.data(), 3, b.data(), 2, 0.0f,
                                c.data(), 2);
    EXPECT_EQ(c, (std::vector<float>{-0.25f, 16.5f, 0.5f, 36.0f}));
    // Nothing happens without rows.
    platform::blas::cblas_sgemm(platform::blas::Layout::rowMajor, platform::blas::Transpose::noTrans,
                                platform::blas::Transpose::noTrans, 0, 2, 3, 1.0f, a.data(), 3, b.data(), 2, 0.0f,
                                c.data(), 2);
    EXPECT_EQ(c[0], -0.25f);
}

struct SgemvCase {
    const char* name;
    platform::blas::Layout layout;
    platform::blas::Transpose trans;
    int m;
    int n;
    int lda;
    float alpha;
    float beta;
    std::vector<float> expected;  // y after the call, y starting as 1, 2, 3
};

TEST(PlatformAccelBLAS, SinglePrecisionMatrixVectorProductKeepsLayoutAndTranspose) {
    using platform::blas::Layout;
    using platform::blas::Transpose;
    // Stored as rows of 4 (the last column padding, never read by a 2 × 3 or 3 × 2 view).
    const std::vector<float> a{1, 2, 3, 99, 4, 5, 6, 99, 7, 8, 9, 99};
    const std::vector<float> x{1, -1, 2};
    const std::vector<SgemvCase> cases{
        // [1 2 3; 4 5 6] · [1 -1 2] = [5, 11]
        {"row-major", Layout::rowMajor, Transpose::noTrans, 2, 3, 4, 1.0f, 0.0f, {5, 11, 3}},
        {"scaled and accumulated", Layout::rowMajor, Transpose::noTrans, 2, 3, 4, 2.0f, 0.5f, {10.5f, 23, 3}},
        // [1 2 3; 4 5 6]ᵀ · [1 -1] = [-3, -3, -3]
        {"row-major transposed", Layout::rowMajor, Transpose::trans, 2, 3, 4, 1.0f, 0.0f, {-3, -3, -3}},
        // Column-major 3 × 2 with columns [1 2 3] and [4 5 6]: · [1 -1] = [-3, -3, -3]
        {"column-major", Layout::columnMajor, Transpose::noTrans, 3, 2, 4, 1.0f, 0.0f, {-3, -3, -3}},
        {"no rows leaves y", Layout::rowMajor, Transpose::noTrans, 0, 3, 4, 1.0f, 0.0f, {1, 2, 3}},
    };
    for (const auto& c : cases) {
        std::vector<float> y{1, 2, 3};
        platform::blas::cblas_sgemv(c.layout, c.trans, c.m, c.n, c.alpha, a.data(), c.lda, x.data(), 1, c.beta,
                                    y.data(), 1);
        EXPECT_EQ(y, c.expected) << c.name;
    }
}

TEST(PlatformAccelBLAS, TheLibraryRunsOnTheCallingThreadAndLeavesItsVariablesAlone) {
    // Some machines set these so that the library picks a kernel that works there; they must survive.
    const auto variable = [](const char* name) -> std::optional<std::string> {
        const char* value = std::getenv(name);
        return value ? std::optional<std::string>(value) : std::nullopt;
    };
    const auto coreType = variable("OPENBLAS_CORETYPE");
    const auto l2Size = variable("OPENBLAS_L2_SIZE");
    const auto threads = variable("OPENBLAS_NUM_THREADS");
    const std::vector<float> x{1, 2, 3};
    std::vector<float> y(3);
    platform::blas::cblas_scopy(3, x.data(), 1, y.data(), 1);
    EXPECT_EQ(platform::blas::libraryThreadCount(), 1);
    EXPECT_EQ(variable("OPENBLAS_CORETYPE"), coreType);
    EXPECT_EQ(variable("OPENBLAS_L2_SIZE"), l2Size);
    EXPECT_EQ(variable("OPENBLAS_NUM_THREADS"), threads);
}

// The test runs set OPENBLAS_NUM_THREADS=1, which keeps the library from starting threads as it
// loads. A user's process has no such setting: the test binary runs this test again with the
// library asked for four threads, and in that process they must be gone by the time main runs.
TEST(PlatformAccelBLAS, ThreadsTheLibraryStartsAsItLoadsAreGoneBeforeMain) {
    constexpr const char* probe = "VOCALITH_BLAS_THREAD_PROBE";
    if (std::getenv(probe)) {
        const auto tasks = std::distance(std::filesystem::directory_iterator("/proc/self/task"),
                                         std::filesystem::directory_iterator());
        EXPECT_EQ(tasks, 1);
        return;
    }
    EXPECT_EQ(testsupport::runThisTestAgain("PlatformAccelBLAS.ThreadsTheLibraryStartsAsItLoadsAreGoneBeforeMain",
                                            {std::string(probe) + "=1", "OPENBLAS_NUM_THREADS=4"}),
              0);
}

// The library's thread count is the host's to choose: a process that chose none has it set to one at
// the first call through here, and one that chose its own keeps it, whether through the library's
// variable or by setting it before that first call. The first call comes once per process: each case
// runs the test binary again, its environment as the case has it.
TEST(PlatformAccelBLAS, TheThreadCountIsSetAtTheFirstCallUnlessTheHostChoseOne) {
    constexpr const char* probe = "VOCALITH_BLAS_COUNT_PROBE";
    if (const char* mode = std::getenv(probe)) {
        // The host sets a count of its own, other than the library's as it loaded.
        const int hostCount = openblas_get_num_threads() + 1;
        if (std::string(mode) == "host") openblas_set_num_threads(hostCount);
        const std::vector<float> x{1, 2, 3};
        std::vector<float> y(3);
        platform::blas::cblas_scopy(3, x.data(), 1, y.data(), 1);
        const char* expected = std::getenv("VOCALITH_BLAS_EXPECTED_COUNT");
        const int count = expected ? std::atoi(expected) : hostCount;
        EXPECT_EQ(platform::blas::libraryThreadCount(), count) << mode;
        return;
    }
    // The library takes no more threads from its variable than the process has CPUs (a CI runner may
    // have two): the host's variable asks for three at most, and for as many as there are.
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    const std::string hostThreads = std::to_string(std::min(3, CPU_COUNT(&allowed)));
    struct Case {
        const char* label;
        std::vector<std::string> variables;  // besides the probe
    } cases[] = {
        {"no count of the host's: one thread", {"VOCALITH_BLAS_COUNT_PROBE=none", "VOCALITH_BLAS_EXPECTED_COUNT=1"}},
        {"the host's variable",
         {"VOCALITH_BLAS_COUNT_PROBE=variable", "OPENBLAS_NUM_THREADS=" + hostThreads,
          "VOCALITH_BLAS_EXPECTED_COUNT=" + hostThreads}},
        {"the host's count, set before the first call", {"VOCALITH_BLAS_COUNT_PROBE=host"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.label);
        EXPECT_EQ(
            testsupport::runThisTestAgain("PlatformAccelBLAS.TheThreadCountIsSetAtTheFirstCallUnlessTheHostChoseOne",
                                          c.variables, {"OPENBLAS_NUM_THREADS", "OMP_NUM_THREADS", "GOTO_NUM_THREADS"}),
            0);
    }
}

}  // namespace
