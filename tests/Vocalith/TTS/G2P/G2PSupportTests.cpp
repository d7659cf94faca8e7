/*
 * Checks how `lastPositionArgMax` picks an index from a model's "logits" output. Table rows of
 * shape and values become a float32 array inside a feature provider, and the test compares the
 * answer for a given length with the expected index, or with nullopt when the output cannot be
 * read that way. A second test hands over an array laid out with gaps, so that the strides must be
 * followed.
 */
#include "Vocalith/TTS/G2P/G2PSupport.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>

namespace vocalith {
namespace {

constexpr double kInf = std::numeric_limits<double>::infinity();

// Values are set by flat index, so a case lists them row by row, the last dimension running
// fastest.
coreml::MLDictionaryFeatureProvider logitsOutput(std::vector<int64_t> shape, const std::vector<double>& values) {
    auto array = coreml::MLMultiArray::make(std::move(shape), coreml::MLMultiArrayDataType::float32);
    for (std::size_t i = 0; i < values.size(); ++i) array->setValue(static_cast<int64_t>(i), values[i]);
    return coreml::MLDictionaryFeatureProvider({{"logits", coreml::MLFeatureValue::featureValueWithMultiArray(array)}});
}

TEST(G2PSupportTests, TheGreedyChoiceReadsTheStepsRowOnly) {
    struct ArgMaxCase {
        const char* name;
        std::vector<int64_t> shape;
        std::vector<double> values;
        int64_t length;
        std::optional<int64_t> chosen;
    };
    const double nan = std::nan("");
    // In the first case V is 3 and the length 2, so elements 3 to 5, {0, 0, 5}, give 2; the 9 in
    // row 0 would give 0 if the whole array were scanned. The last case also needs 2 × 3 elements
    // and has six, so {0, 1, 0} gives 1.
    const std::vector<ArgMaxCase> cases{
        {"the last row", {1, 2, 3}, {9, 0, 0, 0, 0, 5}, 2, 2},
        {"an earlier row when the output is longer", {1, 3, 3}, {0, 7, 0, 0, 0, 0, 9, 9, 9}, 1, 1},
        {"ties keep the lowest index", {1, 1, 4}, {1, 3, 3, 2}, 1, 1},
        {"NaN is never chosen", {1, 1, 3}, {nan, 1, nan}, 1, 1},
        {"all NaN gives 0", {1, 1, 3}, {nan, nan, nan}, 1, 0},
        {"all minus infinity gives 0", {1, 1, 2}, {-kInf, -kInf}, 1, 0},
        {"infinity wins", {1, 1, 3}, {1, kInf, 2}, 1, 1},
        {"no phoneme ids gives 0", {1, 2, 0}, {}, 2, 0},
        {"rank 2", {2, 3}, {0, 0, 0, 0, 0, 1}, 2, std::nullopt},
        {"rank 4", {1, 1, 2, 3}, {0, 0, 0, 0, 0, 1}, 2, std::nullopt},
        {"fewer than L × V elements", {1, 1, 3}, {0, 0, 1}, 2, std::nullopt},
        {"the row count does not matter, the elements do", {2, 1, 3}, {0, 0, 1, 0, 1, 0}, 2, 1},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        EXPECT_EQ(g2p::lastPositionArgMax(logitsOutput(c.shape, c.values), c.length), c.chosen);
    }
    // A provider without "logits", and one whose "logits" is an integer, answer nullopt rather
    // than throwing.
    const coreml::MLDictionaryFeatureProvider none({});
    EXPECT_EQ(g2p::lastPositionArgMax(none, 1), std::nullopt);
    const coreml::MLDictionaryFeatureProvider scalar({{"logits", coreml::MLFeatureValue::featureValueWithInt64(3)}});
    EXPECT_EQ(g2p::lastPositionArgMax(scalar, 1), std::nullopt);
}

TEST(G2PSupportTests, AStridedOutputIsReadThroughItsStrides) {
    // [1, 2, 3] stored with a gap after each element: the row of step 2 is {4, 8, 6} at offsets 6, 8, 10.
    std::vector<float> storage{0, -1, 0, -1, 0, -1, 4, -1, 8, -1, 6, -1};
    // Strides count elements while the last argument counts bytes: 12 floats are 48 bytes, and row
    // 1 starts at element 6.
    auto array = coreml::MLMultiArray::make(storage.data(), {1, 2, 3}, coreml::MLMultiArrayDataType::float32,
                                            {12, 6, 2}, nullptr, storage.size() * sizeof(float));
    const coreml::MLDictionaryFeatureProvider output(
        {{"logits", coreml::MLFeatureValue::featureValueWithMultiArray(array)}});
    EXPECT_EQ(g2p::lastPositionArgMax(output, 2), 1);
}

}  // namespace
}  // namespace vocalith
