#include "platform/accel/BLAS.hpp"

#include <gtest/gtest.h>
#include <vector>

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

}  // namespace
