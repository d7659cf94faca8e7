/*
 * Checks that the zero-copy providers hand arrays on by identity instead of copying them. The
 * first test renames one output of a source provider for the next model, with and without extra
 * features; the second pairs waveforms with masks by index. The array checks compare shared
 * pointers, so equal contents in a new array would fail.
 */
#include "Vocalith/Shared/ModelBuffers/ZeroCopyFeatureProvider.hpp"

#include <gtest/gtest.h>

namespace {

using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

std::shared_ptr<MLMultiArray> array(int64_t n) { return MLMultiArray::make({n}, MLMultiArrayDataType::float32); }

TEST(ZeroCopyProviders, ChainPassesTheSameArrayOnUnderANewName) {
    const auto output = array(4);
    const coreml::MLDictionaryFeatureProvider source(
        {{"encoder_output", MLFeatureValue::featureValueWithMultiArray(output)}});

    const auto chained = vocalith::ZeroCopyFeatureProvider::chain(source, "encoder_output", "encoder");
    ASSERT_TRUE(chained);
    EXPECT_EQ(chained->featureNames(), (std::set<std::string>{"encoder"}));
    EXPECT_EQ(chained->featureValue("encoder")->multiArrayValue(), output);
    // The old name is gone after the rename, so a consumer must ask for the new one.
    EXPECT_FALSE(chained->featureValue("encoder_output"));
    // A source without the named output gives an empty result and no exception.
    EXPECT_FALSE(vocalith::ZeroCopyFeatureProvider::chain(source, "missing", "encoder"));

    const auto extra = array(2);
    // The extras hold "embedding" too, as the integer 1. The chained array wins that clash, while
    // "mask" comes through untouched.
    const auto diarizer =
        vocalith::ZeroCopyDiarizerFeatureProvider::chain(source, "encoder_output", "embedding",
                                                         {{"embedding", MLFeatureValue::featureValueWithInt64(1)},
                                                          {"mask", MLFeatureValue::featureValueWithMultiArray(extra)}});
    ASSERT_TRUE(diarizer);
    EXPECT_EQ(diarizer->featureNames(), (std::set<std::string>{"embedding", "mask"}));
    EXPECT_EQ(diarizer->featureValue("embedding")->multiArrayValue(), output);
    EXPECT_EQ(diarizer->featureValue("mask")->multiArrayValue(), extra);
    EXPECT_FALSE(vocalith::ZeroCopyDiarizerFeatureProvider::chain(source, "missing", "x"));
}

TEST(ZeroCopyProviders, BatchProviderPairsUpToTheShorterList) {
    // Three waveforms meet two masks, so array(3) has no partner and is dropped without an error.
    const std::vector waveforms = {array(1), array(2), array(3)};
    const std::vector masks = {array(4), array(5)};
    const auto providers = vocalith::ZeroCopyDiarizerFeatureProvider::batchProvider(waveforms, masks);
    // An ASSERT, because the loop indexes two providers.
    ASSERT_EQ(providers.size(), 2u);
    for (size_t i = 0; i < 2; ++i) {
        EXPECT_EQ(providers[i].featureNames(), (std::set<std::string>{"mask", "waveform"}));
        EXPECT_EQ(providers[i].featureValue("waveform")->multiArrayValue(), waveforms[i]);
        EXPECT_EQ(providers[i].featureValue("mask")->multiArrayValue(), masks[i]);
    }
}

}  // namespace
