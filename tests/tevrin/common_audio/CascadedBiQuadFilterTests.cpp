/*
 * Checks the cascaded second-order filter for pass-through, state kept between blocks, the
 * equivalence of a cascade to separate filters in series, and rounding. Expected values come from
 * hand-worked blocks, a recursion in double precision and a float reference built from fused
 * multiply-adds. Filters here are stateful: the order of the process calls matters, and a
 * reference has to be fed the same samples in the same order.
 */
#include "tests/tevrin/common_audio/BiQuadReference.hpp"
#include "tevrin/common_audio/CascadedBiQuadFilter.hpp"

#include <cstring>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace {

using tevrin::BiQuadCoefficients;
using tevrin::CascadedBiQuadFilter;

const std::vector<float> kInput{0.5f, -1.0f, 2.0f, 0.25f, -0.75f, 3.0f, 1.0f, -2.0f};

// Takes the filter by reference so that its state moves on; a second call continues the signal
// instead of starting a new one.
std::vector<float> run(CascadedBiQuadFilter& filter, const std::vector<float>& x) {
    std::vector<float> y(x.size());
    filter.process(x, y);
    return y;
}

TEST(BiQuadCascade, PassThroughCases) {
    // With no sections the samples have to come through unchanged, so the output must still be
    // written.
    CascadedBiQuadFilter empty({});
    EXPECT_EQ(run(empty, kInput), kInput);

    const BiQuadCoefficients identity{.b0 = 1.0f};
    CascadedBiQuadFilter single({&identity, 1});
    EXPECT_EQ(run(single, kInput), kInput);
}

TEST(BiQuadCascade, StateCarriesAcrossBlocks) {
    // With b1 alone set, the section computes y[n] = x[n-1]. The 3 that ends the first block must
    // therefore open the second one.
    const BiQuadCoefficients delay{.b1 = 1.0f};
    CascadedBiQuadFilter filter({&delay, 1});
    const std::vector<float> first{1.0f, 2.0f, 3.0f};
    const std::vector<float> second{4.0f, 5.0f};
    EXPECT_EQ(run(filter, first), (std::vector<float>{0.0f, 1.0f, 2.0f}));
    EXPECT_EQ(run(filter, second), (std::vector<float>{3.0f, 4.0f}));
    EXPECT_EQ(filter.sections()[0].x1, 5.0f);
    EXPECT_EQ(filter.sections()[0].x2, 4.0f);
}

TEST(BiQuadCascade, TwoSectionsEqualOneAfterTheOther) {
    const std::vector<BiQuadCoefficients> sections{
        {.a1 = -1.8f, .a2 = 0.81f, .b0 = 0.9f, .b1 = -1.8f, .b2 = 0.9f},
        {.a1 = 0.3f, .a2 = 0.1f, .b0 = 0.5f, .b1 = 0.2f, .b2 = -0.1f},
    };
    // Three filters keep separate histories, so the exact match must hold on later blocks too,
    // where the state is no longer zero.
    CascadedBiQuadFilter both(sections);
    CascadedBiQuadFilter firstOnly({&sections[0], 1});
    CascadedBiQuadFilter secondOnly({&sections[1], 1});
    for (int block = 0; block < 3; ++block) {
        EXPECT_EQ(run(both, kInput), run(secondOnly, run(firstOnly, kInput)));
    }
}

TEST(BiQuadCascade, RecursionMatchesDoublePrecisionReference) {
    // The denominator is (z - 0.9) squared, a double pole, so old outputs stay in the recursion
    // for many samples and an error in the feedback terms would show.
    const BiQuadCoefficients c{.a1 = -1.8f, .a2 = 0.81f, .b0 = 0.9f, .b1 = -1.8f, .b2 = 0.9f};
    CascadedBiQuadFilter filter({&c, 1});
    std::vector<float> x(64);
    for (std::size_t i = 0; i < x.size(); ++i) x[i] = static_cast<float>((i * 37) % 11) - 5.0f;
    std::vector<float> y = x;
    // Input and output are the same buffer, so the filter must read each sample before overwriting
    // it. x keeps the original for the reference below.
    filter.process(y, y);  // in place
    double x1 = 0, x2 = 0, y1 = 0, y2 = 0;
    for (std::size_t i = 0; i < x.size(); ++i) {
        const double out = c.b0 * double{x[i]} + c.b1 * x1 + c.b2 * x2 - c.a1 * y1 - c.a2 * y2;
        x2 = x1;
        x1 = x[i];
        y2 = y1;
        y1 = out;
        EXPECT_NEAR(y[i], out, 1e-4 * (1.0 + std::abs(out))) << i;
    }
}

// Whichever instruction set the filter runs on, each step is one exactly rounded fused operation:
// the bits equal those of the library's fused multiply-add.
TEST(BiQuadCascade, EveryStepIsOneExactlyRoundedFusedOperation) {
    const std::vector<tevrin::testing::ReferenceBiQuad<float>> sections{
        {0.921379, -1.8427552, 0.921379, -1.96045, 0.9611863},
        {1, -1.9999789, 1, -1.9923834, 0.9926001},
        {0.3, 0.7, -0.2, 0.5, 0.25},
    };
    std::vector<BiQuadCoefficients> coefficients;
    for (const auto& s : sections) {
        // The reference has already rounded its coefficients to float, so these casts lose nothing
        // and both sides filter with identical values.
        coefficients.push_back({.a1 = static_cast<float>(s.a1),
                                .a2 = static_cast<float>(s.a2),
                                .b0 = static_cast<float>(s.b0),
                                .b1 = static_cast<float>(s.b1),
                                .b2 = static_cast<float>(s.b2)});
    }
    CascadedBiQuadFilter filter(coefficients);
    tevrin::testing::ReferenceCascade<float> reference{sections};
    std::mt19937 rng(5);
    std::uniform_real_distribution<float> dist(-30000.0f, 30000.0f);
    for (int block = 0; block < 200; ++block) {
        std::vector<float> x(97);  // odd lengths: nothing may depend on a multiple of the vector width
        for (float& v : x) v = dist(rng);
        const std::vector<float> y = run(filter, x);
        for (std::size_t i = 0; i < x.size(); ++i) {
            const float expected = reference.step(x[i]);
            // Comparing bytes also tells -0 from +0, which == would not. Stopping at the first
            // mismatch matters because the feedback carries a difference into later samples.
            ASSERT_EQ(std::memcmp(&y[i], &expected, sizeof expected), 0) << block << ", " << i;
        }
    }
}

TEST(BiQuadCascadeDeathTest, LengthMismatch) {
    CascadedBiQuadFilter filter({});
    // One sample short; the length check applies even to a cascade without sections.
    std::vector<float> y(kInput.size() - 1);
    EXPECT_DEATH(filter.process(kInput, y), "length mismatch");
}

}  // namespace
