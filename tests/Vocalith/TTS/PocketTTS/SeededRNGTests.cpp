/*
 * Pins a seeded 64-bit generator to fixed values and to a second implementation, then checks the
 * bounded and unit draws built on it. The draws take a callable as their source of words, so a
 * test can pass the generator itself or a lambda over a fixed queue that counts the words taken;
 * that count is how a redraw is seen. The last two tests leave the generator and check that
 * reshapeToFlat copies float32 values into a new array and throws for sources it can't use.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/PocketTtsRecords.hpp"
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"
#include "Vocalith/TTS/PocketTTS/PocketTTSError.hpp"
#include "tests/support/Caught.hpp"

#include <array>
#include <bit>
#include <cstdint>
#include <deque>
#include <gtest/gtest.h>

namespace {

using vocalith::SeededRNG;

// xoshiro256** as published, written out independently of the generator under test.
std::uint64_t rngReferenceNext(std::array<std::uint64_t, 4>& s) {
    // The result is taken from s[1] before the state moves on: s[1] × 5, rotated left by 7, times
    // 9.
    const std::uint64_t result = ((s[1] * 5) << 7 | (s[1] * 5) >> 57) * 9;
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = (s[3] << 45) | (s[3] >> 19);
    return result;
}

// A source that hands out the given values in order.
struct RngFedValues {
    // Must hold at least as many words as the draw takes, since front() on an empty deque is
    // undefined.
    std::deque<std::uint64_t> values;
    int taken = 0;
    std::uint64_t operator()() {
        ++taken;
        const std::uint64_t v = values.front();
        values.pop_front();
        return v;
    }
};

TEST(SeededRNGTests, SeedZeroStateAndFirstValues) {
    SeededRNG rng(0);
    // The first four SplitMix64 outputs from seed 0. Xoshiro can't run from an all-zero state, so
    // the seed isn't used as the state directly.
    const std::array<std::uint64_t, 4> expected{0xE220A8397B1DCDAFull, 0x6E789E6AA1B965F4ull, 0x06C45D188009454Full,
                                                0xF88BB8A8724C81ECull};
    EXPECT_EQ(rng.state, expected);
    auto reference = expected;
    EXPECT_EQ(rng.next(), 0x99EC5F36CB75F2B4ull);
    EXPECT_EQ(rngReferenceNext(reference), 0x99EC5F36CB75F2B4ull);
    // Both sides have taken one step from the same state by now, so they are compared in lockstep.
    for (int i = 0; i < 100; ++i) ASSERT_EQ(rng.next(), rngReferenceNext(reference)) << i;
}

TEST(SeededRNGTests, EqualSeedsGiveEqualDraws) {
    for (std::uint64_t seed : {std::uint64_t{1}, std::uint64_t{42}, ~std::uint64_t{0}}) {
        SeededRNG a(seed), b(seed);
        for (int i = 0; i < 50; ++i) {
            ASSERT_EQ(a.next(), b.next());
            ASSERT_EQ(vocalith::boundedDraw(a, 1000), vocalith::boundedDraw(b, 1000));
            ASSERT_EQ(vocalith::unitDraw(a), vocalith::unitDraw(b));
        }
        // Equal states show that both used up the same number of words, redraws included.
        EXPECT_EQ(a, b);
        // For the largest seed, seed + 1 wraps to 0, which is still a different seed.
        EXPECT_NE(SeededRNG(seed), SeededRNG(seed + 1));
    }
}

TEST(SeededRNGTests, UnitDrawOverFedValues) {
    struct Row {
        std::deque<std::uint64_t> fed;
        float expected;
        int taken;
    };
    // The expected values are the high word of r × (2^24 + 1), divided by 2^24. For r = 0xFFFFFFFF
    // the high word is 2^24, so 1.0 itself can be drawn; for r = 0x80000000 it is 2^23, which
    // gives 0.5.
    const Row rows[] = {
        {{1}, 0.0f, 1},
        {{0xFFFFFFFF}, 1.0f, 1},
        {{0xFFFFFFFF00000001ull}, 0.0f, 1},  // only the low 32 bits count
        // r = 0 leaves a low word (0) below the threshold 16776961: drawn again.
        {{0, 0xFFFFFFFF}, 1.0f, 2},
        {{0x80000000}, 0.5f, 1},
    };
    for (const Row& row : rows) {
        RngFedValues source{row.fed};
        EXPECT_EQ(vocalith::unitDraw([&] { return source(); }), row.expected);
        EXPECT_EQ(source.taken, row.taken);
    }
}

TEST(SeededRNGTests, BoundedDrawRejectsOnlyBelowTheThreshold) {
    // n = 2^24 + 1: the threshold (2^32 − n) mod n is 16776961. A low product word of exactly the
    // threshold is kept; one below it is drawn again.
    const std::uint32_t n = (1u << 24) + 1;
    const std::uint32_t threshold = 16776961;
    // Find r with (r·n) mod 2^32 equal to the threshold, and one just below it.
    const std::uint64_t inverse = [] {
        std::uint64_t x = 1;  // n is odd: Newton's iteration for the inverse modulo 2^32
        for (int i = 0; i < 6; ++i) x = (x * (2 - ((1ull << 24) + 1) * x)) & 0xFFFFFFFFull;
        return x;
    }();
    // Multiplying a wanted low word by the inverse gives the r that produces it: 4294967041 (2^32
    // − 255) for the threshold and 16776960 for one below it.
    const std::uint64_t atThreshold = (threshold * inverse) & 0xFFFFFFFFull;
    const std::uint64_t below = ((threshold - 1) * inverse) & 0xFFFFFFFFull;
    ASSERT_EQ(static_cast<std::uint32_t>(atThreshold * n), threshold);
    RngFedValues kept{{atThreshold}};
    EXPECT_EQ(vocalith::boundedDraw([&] { return kept(); }, n), static_cast<std::uint32_t>((atThreshold * n) >> 32));
    EXPECT_EQ(kept.taken, 1);
    // The second word, 1, gives the product 16777217: its low word is above the threshold and its
    // high word is 0.
    RngFedValues redrawn{{below, 1}};
    EXPECT_EQ(vocalith::boundedDraw([&] { return redrawn(); }, n), 0u);
    EXPECT_EQ(redrawn.taken, 2);
}

TEST(SeededRNGTests, BoundedDrawsStayBelowTheBound) {
    SeededRNG rng(7);
    for (std::uint32_t bound : {1u, 2u, 3u, 1000u, (1u << 24) + 1, 0xFFFFFFFFu})
        for (int i = 0; i < 200; ++i) ASSERT_LT(vocalith::boundedDraw(rng, bound), bound);
}

TEST(PocketReshapeToFlatTests, CopiesTheFirstValuesInStorageOrder) {
    auto source = coreml::MLMultiArray::make({1, 1, 1024}, coreml::MLMultiArrayDataType::float32);
    for (int i = 0; i < 1024; ++i) source->dataAs<float>()[i] = static_cast<float>(i) * 0.5f - 3.0f;
    const auto flat = vocalith::PocketTtsSynthesizer::reshapeToFlat(*source, 1024);
    EXPECT_EQ(flat->shape(), (std::vector<std::int64_t>{1, 1024}));
    EXPECT_EQ(flat->dataType(), coreml::MLMultiArrayDataType::float32);
    for (int i = 0; i < 1024; ++i) ASSERT_EQ(flat->dataAs<float>()[i], source->dataAs<float>()[i]);
    EXPECT_NE(flat->dataPointer(), source->dataPointer());
}

TEST(PocketReshapeToFlatTests, RefusesShortOrOtherSources) {
    using vocalith::PocketTTSError;
    const auto small = coreml::MLMultiArray::make({1, 10}, coreml::MLMultiArrayDataType::float32);
    const auto halves = coreml::MLMultiArray::make({1, 1024}, coreml::MLMultiArrayDataType::float16);
    auto error =
        testsupport::caught<PocketTTSError>([&] { vocalith::PocketTtsSynthesizer::reshapeToFlat(*small, 11); });
    ASSERT_TRUE(error);
    EXPECT_EQ(error->errorCase(), PocketTTSError::Case::processingFailed);
    // The element count is right here, so the float16 type alone must cause the refusal.
    EXPECT_TRUE(
        testsupport::caught<PocketTTSError>([&] { vocalith::PocketTtsSynthesizer::reshapeToFlat(*halves, 1024); }));
    EXPECT_TRUE(
        testsupport::caught<PocketTTSError>([&] { vocalith::PocketTtsSynthesizer::reshapeToFlat(*small, -1); }));
}

}  // namespace
