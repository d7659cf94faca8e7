/*
 * Checks the parts of the Verdane backend that need no model files: error texts, variant names and
 * constants, the symbol table and the noise source. Symbol tests turn UTF-8 text into table ids
 * with sequence and then pad them with intersperse, the order in which synthesis input is built.
 * The noise test runs the generator beside an independent reference started from the same seed and
 * compares both outputs exactly, so the order of draws and the float rounding count as much as the
 * formula.
 */
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneNoiseGenerator.hpp"
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneSymbols.hpp"
#include "Vocalith/TTS/Verdane/VerdaneConstants.hpp"
#include "Vocalith/TTS/Verdane/VerdaneError.hpp"

#include <bit>
#include <cmath>
#include <gtest/gtest.h>
#include <set>
#include <string>
#include <vector>

namespace {

using vocalith::VerdaneError;
using vocalith::VerdaneNoiseGenerator;
using vocalith::VerdaneVariant;
namespace Symbols = vocalith::VerdaneSymbols;
namespace Variants = vocalith::VerdaneVariants;

TEST(VerdaneBasicsTest, ErrorMessagesNameTheirCase) {
    struct MessageCase {
        VerdaneError error;
        const char* message;
    };
    const std::vector<MessageCase> cases{
        {VerdaneError::downloadFailed("x"), "Verdane model download failed: x"},
        {VerdaneError::modelFileNotFound("encoder.mlmodelc"), "Verdane model file not found: encoder.mlmodelc"},
        {VerdaneError::corruptedModel("a", "b"), "Verdane model a failed to load: b"},
        {VerdaneError::phonemizationFailed("p"), "Verdane phonemization failed: p"},
        {VerdaneError::inputProcessingFailed("i"), "Verdane input processing failed: i"},
        {VerdaneError::durationOverflow(2049, 2048),
         "Predicted duration 2049 frames exceeds the largest bucket (2048); shorten the input chunk."},
        {VerdaneError::predictionFailed("q"), "Verdane CoreML prediction failed: q"},
        {VerdaneError::notInitialized(), "Verdane backend is not initialized; call initialize() first."},
    };
    // EXPECT_STREQ compares characters; EXPECT_EQ on two C strings would compare their addresses.
    for (const auto& c : cases) EXPECT_STREQ(c.error.what(), c.message);
}

TEST(VerdaneBasicsTest, VariantsByTheirExactRawValues) {
    EXPECT_EQ(Variants::fromRawValue("micro"), VerdaneVariant::micro);
    EXPECT_EQ(Variants::fromRawValue("nano"), VerdaneVariant::nano);
    // Matching is case-sensitive and trims nothing: "Micro" and "micro " are both rejected.
    for (const char* other : {"Micro", "NANO", "", "micro "}) EXPECT_FALSE(Variants::fromRawValue(other)) << other;
    EXPECT_EQ(vocalith::VerdaneConstants::interChannels(VerdaneVariant::micro), 192);
    EXPECT_EQ(vocalith::VerdaneConstants::interChannels(VerdaneVariant::nano), 128);
    EXPECT_EQ(vocalith::VerdaneConstants::edgeFadeSamples, 120);
}

TEST(VerdaneBasicsTest, SymbolsMapScalarsByTheirLastPosition) {
    // Ids are given per Unicode scalar, not per byte: this text has 12 scalars, some of them two
    // bytes long, and yields 12 ids.
    EXPECT_EQ(Symbols::sequence("h\u0259l\u02C8o\u028A w\u025C\u02D0ld"),
              (std::vector<std::int32_t>{50, 83, 54, 156, 57, 135, 16, 65, 87, 158, 54, 46}));
    const auto interspersed = Symbols::intersperse(Symbols::sequence("h\u0259l\u02C8o\u028A w\u025C\u02D0ld"));
    // A 0 goes before the first id and after each id, so n ids become 2n + 1: 12 give 25.
    ASSERT_EQ(interspersed.size(), 25u);
    EXPECT_EQ(std::vector<std::int32_t>(interspersed.begin(), interspersed.begin() + 5),
              (std::vector<std::int32_t>{0, 50, 0, 83, 0}));
    EXPECT_EQ(std::vector<std::int32_t>(interspersed.end() - 4, interspersed.end()),
              (std::vector<std::int32_t>{54, 0, 46, 0}));
    struct SymbolCase {
        const char* text;
        std::vector<std::int32_t> ids;
    };
    // Scalars outside the table and malformed UTF-8 are dropped without an error. A combining mark
    // counts as a scalar of its own, so U+0329 after "e" adds id 175.
    for (const SymbolCase& c :
         {SymbolCase{"'", {176}}, SymbolCase{" ", {16}}, SymbolCase{".", {4}}, SymbolCase{"\u02C8", {156}},
          SymbolCase{"\u02D0", {158}}, SymbolCase{"_", {0}}, SymbolCase{"\u1D7B", {177}}, SymbolCase{"123", {}},
          SymbolCase{"\xff\xfe", {}}, SymbolCase{"e\u0329", {47, 175}}})
        EXPECT_EQ(Symbols::sequence(c.text), c.ids) << c.text;
    EXPECT_EQ(Symbols::intersperse({}), std::vector<std::int32_t>{0});
    EXPECT_EQ(Symbols::symbols.size(), 178u);
    // With 178 entries but 177 distinct scalars, one scalar stands in the table twice. A lookup
    // therefore has to settle on one of two positions, and the later one wins.
    EXPECT_EQ(std::set<char32_t>(Symbols::symbols.begin(), Symbols::symbols.end()).size(), 177u);
}

// SplitMix64 and Box–Muller written out here, as the models were sampled.
struct VerdaneReferenceNoise {
    std::uint64_t state;
    float uniform() {
        // The state advances before it is mixed; unsigned overflow wraps modulo 2^64, which the
        // algorithm relies on.
        state += 0x9E3779B97F4A7C15ull;
        std::uint64_t z = state;
        z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
        z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
        z ^= z >> 31;
        // The top 24 bits plus 1 give 1 to 2^24, which a float holds exactly. Dividing by 2^24
        // gives a value in (0, 1]; without the + 1 a zero could reach std::log.
        return static_cast<float>((z >> 40) + 1) / 16777216.0f;
    }
};

TEST(VerdaneBasicsTest, NoiseIsTheSeedsBoxMullerPairs) {
    VerdaneNoiseGenerator generator(12345);
    VerdaneReferenceNoise reference{12345};
    // This is the float one step below the one nearest to 2π. The comparisons below are exact, so
    // the usual constant could change the last bits of a sample.
    const float theta = std::bit_cast<float>(0x40C90FDAu);
    for (int i = 0; i < 1000; ++i) {
        // Declarators are evaluated left to right, so the first draw sets the radius and the
        // second the angle, as in the generator.
        const float u1 = reference.uniform(), u2 = reference.uniform();
        const float r = std::sqrt(-2.0f * std::log(u1));
        const auto [c, s] = generator.nextPair();
        ASSERT_EQ(c, r * std::cos(u2 * theta)) << i;
        ASSERT_EQ(s, r * std::sin(u2 * theta)) << i;
    }
    // Seed 0 must act as this constant. In plain SplitMix64 the two seeds would give streams one
    // draw apart, and the reference makes no such substitution, so the generator is compared with
    // itself here.
    VerdaneNoiseGenerator zero(0), golden(0x9E3779B97F4A7C15ull), other(1);
    for (int i = 0; i < 10; ++i) EXPECT_EQ(zero.nextPair(), golden.nextPair());
    EXPECT_NE(VerdaneNoiseGenerator(1).nextPair(), VerdaneNoiseGenerator(2).nextPair());
    for (int i = 0; i < 100000; ++i) {
        const float u = other.nextUniform();
        ASSERT_GT(u, 0.0f);
        ASSERT_LE(u, 1.0f);
    }
}

}  // namespace
