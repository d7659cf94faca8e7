/*
 * Checks the SplitMix64 generator and the uniform, phase and Gaussian draws built on it against
 * values worked out separately here. The helpers run the generator's output function backwards, so
 * a test can choose a raw 64-bit output, get the seed that yields it and steer a draw to an edge
 * case. Where a draw is compared with a formula, a copy of the generator supplies the same raw
 * outputs to the formula.
 */
#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"

#include <bit>
#include <cmath>
#include <cstdint>
#include <gtest/gtest.h>

using namespace vocalith;

namespace {

constexpr std::uint64_t drawsIncrement = 0x9E3779B97F4A7C15ull;

// Undoes y = x ^ (x >> shift). The top shift bits of y are already right, and each round makes
// shift more bits right: for 31 that is 31, 62, then all 64.
std::uint64_t drawsUnshift(std::uint64_t y, int shift) {
    std::uint64_t x = y;
    for (int i = 0; i < 64 / shift + 1; ++i) x = y ^ (x >> shift);
    return x;
}

// Newton's iteration for the inverse modulo 2^64, which exists for odd numbers only. An odd number
// squared is 1 modulo 8, so the start has 3 right bits, and five rounds double them to 6, 12, 24,
// 48 and 96.
std::uint64_t drawsInverse(std::uint64_t odd) {
    std::uint64_t inverse = odd;
    for (int i = 0; i < 5; ++i) inverse *= 2 - odd * inverse;
    return inverse;
}

// The seed whose first output is `output`: the published finaliser run backwards.
std::uint64_t seedGiving(std::uint64_t output) {
    std::uint64_t z = drawsUnshift(output, 31) * drawsInverse(0x94D049BB133111EBull);
    z = drawsUnshift(z, 27) * drawsInverse(0xBF58476D1CE4E5B9ull);
    return drawsUnshift(z, 30) - drawsIncrement;
}

// The reference draws, from the raw outputs.
double referenceUnit(std::uint64_t output) { return std::ldexp(static_cast<double>(output >> 11), -53); }

}  // namespace

TEST(SplitMix64Draws, SeedZeroAndStepsPerDraw) {
    SplitMix64 generator{0};
    EXPECT_EQ(generator.next(), 0xE220A8397B1DCDAFull);
    EXPECT_EQ(generator.state, 0x9E3779B97F4A7C15ull);
    const struct {
        const char* name;
        void (*draw)(SplitMix64&);
        std::uint64_t steps;
    } cases[] = {
        {"unit", [](SplitMix64& g) { (void)nextUnit(g); }, 1},
        {"unit float", [](SplitMix64& g) { (void)nextUnitFloat(g); }, 1},
        {"phase", [](SplitMix64& g) { (void)nextPhase(g); }, 1},
        {"gaussian", [](SplitMix64& g) { (void)nextGaussian(g); }, 2},
    };
    for (const auto& c : cases) {
        SplitMix64 a{42}, b{42};
        c.draw(a);
        // The subtraction wraps modulo 2^64 just as the state does, so it gives the exact
        // distance. A Gaussian takes two steps for its one value.
        EXPECT_EQ(a.state - 42, c.steps * drawsIncrement) << c.name;
        c.draw(b);
        EXPECT_EQ(a, b) << c.name;
    }
}

TEST(SplitMix64Draws, TheInvertedFinaliserGivesChosenOutputs) {
    for (const std::uint64_t output : {0ull, 1ull, 0xE220A8397B1DCDAFull, ~0ull}) {
        SplitMix64 generator{seedGiving(output)};
        EXPECT_EQ(generator.next(), output);
    }
}

TEST(SplitMix64Draws, UnitsCoverZeroAndNarrowToOne) {
    SplitMix64 zero{seedGiving(0x7FF)};  // the low 11 bits are dropped
    EXPECT_EQ(nextUnit(zero), 0.0);
    SplitMix64 top{seedGiving(~0ull)};
    EXPECT_EQ(nextUnit(top), 1.0 - 0x1.0p-53);
    SplitMix64 narrowed{seedGiving(~0ull)};
    // 1 - 2^-53 needs 53 significant bits and a float holds 24, so it rounds up: the float draw
    // can return 1, the double draw cannot.
    EXPECT_EQ(nextUnitFloat(narrowed), 1.0f);
    SplitMix64 seedZero{0};
    EXPECT_EQ(nextUnit(seedZero), referenceUnit(0xE220A8397B1DCDAFull));
}

TEST(SplitMix64Draws, GaussiansFollowBoxMullerWithAFlooredFirstUnit) {
    for (const std::uint64_t first : {0ull, 0x123456789ABCDEF0ull, ~0ull, 1ull << 40}) {
        SplitMix64 generator{seedGiving(first)};
        SplitMix64 raw = generator;
        const std::uint64_t o1 = raw.next(), o2 = raw.next();
        const long double u1 = std::max<long double>(referenceUnit(o1), 1e-12L);
        const long double u2 = referenceUnit(o2);
        const long double expected = std::sqrt(-2.0L * std::log(u1)) * std::cos(2.0L * 3.14159265358979323846L * u2);
        EXPECT_NEAR(nextGaussian(generator), static_cast<double>(expected), 1e-12) << first;
    }
    // A first unit of 0 takes the floor: sqrt(-2 ln 1e-12) = 7.43384...
    SplitMix64 zero{seedGiving(0)};
    SplitMix64 raw = zero;
    raw.next();
    const double u2 = referenceUnit(raw.next());
    EXPECT_NEAR(nextGaussian(zero) / std::cos(6.283185307179586 * u2), 7.4338443777, 1e-9);
    // Standard normal in bulk.
    SplitMix64 bulk{7};
    double sum = 0, squares = 0;
    // With 200,000 draws the mean has a standard error of about 0.0022, well inside 0.01, and the
    // fixed seed makes the result repeatable.
    const int n = 200'000;
    for (int i = 0; i < n; ++i) {
        const double g = nextGaussian(bulk);
        sum += g;
        squares += g * g;
    }
    EXPECT_NEAR(sum / n, 0.0, 0.01);
    EXPECT_NEAR(squares / n, 1.0, 0.01);
}

TEST(SplitMix64Draws, PhasesUseTheSinglePrecisionPiBelowPi) {
    const struct {
        std::uint64_t output;
        std::uint32_t bits;
    } cases[] = {
        {0, 0xC0490FDAu},      // u = 0: -π′
        {~0ull, 0x40490FDAu},  // u narrowed to 1: π′
        {1ull << 63, 0u},      // u = 0.5: exactly 0
    };
    for (const auto& c : cases) {
        SplitMix64 generator{seedGiving(c.output)};
        EXPECT_EQ(std::bit_cast<std::uint32_t>(nextPhase(generator)), c.bits) << std::hex << c.output;
    }
    SplitMix64 generator{3};
    for (int i = 0; i < 10'000; ++i) {
        SplitMix64 raw = generator;
        const float u = static_cast<float>(referenceUnit(raw.next()));
        const float pi = std::bit_cast<float>(0x40490FDAu);
        // The unit is narrowed to float before this arithmetic. The comparison is exact, so the
        // order of narrowing, doubling, multiplying and subtracting matters.
        const float expected = (u + u) * pi - pi;
        EXPECT_EQ(nextPhase(generator), expected);
    }
}
