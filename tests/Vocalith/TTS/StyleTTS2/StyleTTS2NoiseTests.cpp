/*
 * Pins the seeded Gaussian noise source and the Karras sigma schedule to known numbers. The noise
 * tests treat state() as a generator's position: the seed sets it, drawing moves it on, and
 * sources in the same state must go on to give the same values. Fixed values catch a changed
 * formula, while the array and copy tests catch a changed order of draws. The schedule test stands
 * apart and shares no state with them.
 */
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2DiffusionSchedule.hpp"
#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"
#include "Vocalith/TTS/StyleTTS2/StyleTTS2Constants.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <stdexcept>
#include <vector>

namespace {

using vocalith::StyleTTS2DiffusionSchedule;
using vocalith::StyleTTS2NoiseSource;

TEST(StyleTTS2NoiseTests, SeedOneGivesTheKnownValues) {
    StyleTTS2NoiseSource source(1);
    const std::vector<float> expected{-0.0282497f, -0.227920f, 0.103091f, -0.506204f};
    for (const float value : expected) EXPECT_NEAR(source.nextGaussian(), value, 2e-6f);
    // Each value takes two SplitMix64 steps.
    EXPECT_EQ(source.state(), 1 + 8 * 0x9E3779B97F4A7C15ull);
}

TEST(StyleTTS2NoiseTests, SeedZeroStandsForTheFixedSeed) {
    StyleTTS2NoiseSource zero(0), fixed(0xDEADBEEFCAFEBABEull), other(2);
    // The replacement happens at construction, before a value is drawn; a seed such as 2 becomes
    // the state unchanged.
    EXPECT_EQ(zero.state(), 0xDEADBEEFCAFEBABEull);
    EXPECT_EQ(other.state(), 2u);
    const auto a = zero.nextGaussianArray(16);
    EXPECT_EQ(a, fixed.nextGaussianArray(16));
    EXPECT_NE(a, other.nextGaussianArray(16));
}

TEST(StyleTTS2NoiseTests, AZeroRadiusDrawIsLiftedToTheSmallestNormalDouble) {
    // The first draw of this seed mixes to 5, whose top 53 bits are 0: u1 would be 0 and its
    // logarithm infinite; 2^-1022 in its place gives sqrt(2 · 1022 · ln 2) · cos(2π · 0.40089938…).
    StyleTTS2NoiseSource source(0x83c953d1d0ee9fb1ull);
    EXPECT_FLOAT_EQ(source.nextGaussian(), -30.576187f);
}

TEST(StyleTTS2NoiseTests, ArraysFollowTheSingleValues) {
    StyleTTS2NoiseSource whole(42), halves(42), single(42);
    const auto all = whole.nextGaussianArray(512);
    auto joined = halves.nextGaussianArray(256);
    const auto second = halves.nextGaussianArray(256);
    joined.insert(joined.end(), second.begin(), second.end());
    // Exact equality, not nearness: an array call must not draw extra values or keep some back, or
    // two calls of 256 would part from one of 512.
    EXPECT_EQ(all, joined);
    EXPECT_EQ(whole.state(), halves.state());
    for (int i = 0; i < 512; ++i) ASSERT_EQ(single.nextGaussian(), all[static_cast<std::size_t>(i)]) << i;

    // A copy continues with the same sequence; no values leave the state as it was.
    StyleTTS2NoiseSource copy = whole;
    EXPECT_EQ(copy.nextGaussianArray(3), whole.nextGaussianArray(3));
    const auto before = whole.state();
    EXPECT_TRUE(whole.nextGaussianArray(0).empty());
    EXPECT_EQ(whole.state(), before);
    // A negative count must throw before a draw, which the unchanged state below proves.
    EXPECT_THROW(whole.nextGaussianArray(-1), std::invalid_argument);
    EXPECT_EQ(whole.state(), before);
}

TEST(StyleTTS2NoiseTests, ValuesLookStandardNormal) {
    StyleTTS2NoiseSource source(7);
    const auto values = source.nextGaussianArray(20000);
    double sum = 0, squares = 0;
    for (const float v : values) {
        ASSERT_TRUE(std::isfinite(v));
        sum += v;
        squares += double(v) * v;
    }
    const double mean = sum / values.size();
    // With 20000 values the standard error of the mean is about 0.007 and that of the variance
    // about 0.01, so the limits lie over four errors out. The seed is fixed, so the outcome
    // doesn't vary between runs.
    EXPECT_NEAR(mean, 0.0, 0.03);
    EXPECT_NEAR(squares / values.size() - mean * mean, 1.0, 0.05);
}

TEST(StyleTTS2ScheduleTests, KarrasSchedule) {
    namespace C = vocalith::StyleTTS2Constants;
    const auto sigmas =
        StyleTTS2DiffusionSchedule::karrasSigmas(C::diffusionSteps, C::sigmaMin, C::sigmaMax, C::rhoSchedule);
    const std::vector<double> expected{3.0, 0.557915, 0.0703622, 0.00475782, 0.0001, 0.0};
    ASSERT_EQ(sigmas.size(), expected.size());
    // The tolerance is relative, as the sigmas span more than four decades. For the closing 0.0 it
    // shrinks to zero and demands an exact match.
    for (std::size_t i = 0; i < expected.size(); ++i) EXPECT_NEAR(sigmas[i], expected[i], expected[i] * 1e-5) << i;
    EXPECT_EQ(sigmas.back(), 0.0);

    // Two steps leave just the end points, 2.0 and 0.5, whatever the exponent; the closing zero
    // makes the list one longer than the step count.
    const auto two = StyleTTS2DiffusionSchedule::karrasSigmas(2, 0.5, 2.0, 7.0);
    ASSERT_EQ(two.size(), 3u);
    EXPECT_NEAR(two[0], 2.0, 1e-12);
    EXPECT_NEAR(two[1], 0.5, 1e-12);
    EXPECT_EQ(two[2], 0.0);
    for (const int steps : {1, 0, -3})
        EXPECT_THROW(StyleTTS2DiffusionSchedule::karrasSigmas(steps, 0.1, 1.0, 7.0), std::invalid_argument) << steps;
}

}  // namespace
