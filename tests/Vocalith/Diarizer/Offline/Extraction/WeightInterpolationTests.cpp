/*
 * Checks linear resampling of a weight curve from one length to another. The constructor works out
 * two neighbouring input indices and their weights for an output position, and interpolate then
 * blends the curve with them. Small hand-computed cases cover stretching, equal lengths, shrinking
 * and a single input, and a longer curve pins the exact float rounding.
 */
#include "Vocalith/Diarizer/Offline/Extraction/WeightInterpolation.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using WeightInterpolation::InterpolationCoefficients;

TEST(WeightInterpolation, Coefficients) {
    // Output i sits at x = (i + 0.5) / ratio - 0.5, clamped to the input range. With ratio 2 that
    // gives -0.25, 0.25, 0.75 and 1.25, clamped to 0, 0.25, 0.75 and 1.
    const InterpolationCoefficients up(2, 4);
    EXPECT_EQ(up.lowerIndices, (std::vector<std::int64_t>{0, 0, 0, 1}));
    EXPECT_EQ(up.upperIndices, (std::vector<std::int64_t>{1, 1, 1, 1}));
    EXPECT_EQ(up.lowerWeights, (std::vector<float>{1, 0.75f, 0.25f, 1}));
    EXPECT_EQ(up.upperWeights, (std::vector<float>{0, 0.25f, 0.75f, 0}));
    EXPECT_EQ(up.highestIndex, 1);
    EXPECT_EQ(up.outputLength, 4);
    // The second value is 8 * 0.75 + 4 * 0.25 = 7.
    EXPECT_EQ(up.interpolate({8, 4}), (std::vector<float>{8, 7, 5, 4}));
    EXPECT_EQ(up.interpolate({}), std::vector<float>{});

    const InterpolationCoefficients same(5, 5);
    EXPECT_EQ(same.lowerIndices, (std::vector<std::int64_t>{0, 1, 2, 3, 4}));
    EXPECT_EQ(same.lowerWeights, std::vector<float>(5, 1.0f));
    EXPECT_EQ(same.upperWeights, std::vector<float>(5, 0.0f));
    // The last upper index is held at 4 to stay inside the curve; its weight is 0.
    EXPECT_EQ(same.upperIndices, (std::vector<std::int64_t>{1, 2, 3, 4, 4}));
    EXPECT_EQ(same.interpolate({1, 2, 3, 4, 5}), (std::vector<float>{1, 2, 3, 4, 5}));

    const InterpolationCoefficients down(4, 2);
    // x = 0.5, 2.5.
    EXPECT_EQ(down.lowerIndices, (std::vector<std::int64_t>{0, 2}));
    EXPECT_EQ(down.interpolate({0, 1, 2, 3}), (std::vector<float>{0.5f, 2.5f}));

    const InterpolationCoefficients single(1, 3);
    EXPECT_EQ(single.upperIndices, (std::vector<std::int64_t>{0, 0, 0}));
    EXPECT_EQ(single.highestIndex, 0);
    EXPECT_EQ(single.interpolate({0.25f}), (std::vector<float>{0.25f, 0.25f, 0.25f}));
}

TEST(WeightInterpolation, ProductsAreNotFused) {
    // 589 → 200 frames: every output is the two rounded products added, as written.
    std::vector<float> curve(589);
    // Most of these reciprocals have no exact float form, so a difference in rounding can show.
    for (std::size_t i = 0; i < curve.size(); ++i) curve[i] = 1.0f / static_cast<float>(i + 3);
    const InterpolationCoefficients c(589, 200);
    const auto out = c.interpolate(curve);
    for (std::size_t i = 0; i < out.size(); ++i) {
        // The ratio is rounded to float before the division, so 589 / 200 used directly could give
        // other bits. Output 0 lands near 0.9725, between inputs 0 and 1.
        const float ratio = 200.0f / 589.0f;
        float x = (static_cast<float>(i) + 0.5f) / ratio - 0.5f;
        x = std::min(std::max(x, 0.0f), 588.0f);
        const auto lower = static_cast<std::size_t>(x);
        const float f = x - static_cast<float>(lower);
        // Storing through volatile rounds the product to float before the addition, so the
        // expected value itself cannot be computed with a fused multiply-add.
        volatile float a = curve[lower] * (1.0f - f);
        volatile float b = curve[std::min<std::size_t>(lower + 1, 588)] * f;
        EXPECT_EQ(out[i], a + b) << i;
    }
}

}  // namespace
}  // namespace vocalith
