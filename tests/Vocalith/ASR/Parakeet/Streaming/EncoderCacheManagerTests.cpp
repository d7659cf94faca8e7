/*
 * Checks how the streaming encoder's caches are created and how they are read back from a model's
 * output. The first test builds zero caches from configured shapes and compares shape, type,
 * element count and contents; the second looks up caches by name in feature providers. No model is
 * run: the arrays and providers are made by the tests themselves.
 */
#include "Vocalith/ASR/Parakeet/Streaming/EncoderCacheManager.hpp"

#include <gtest/gtest.h>

namespace vocalith {
namespace {

using coreml::MLDictionaryFeatureProvider;
using coreml::MLFeatureValue;
using coreml::MLMultiArray;
using coreml::MLMultiArrayDataType;

// An array without elements passes, which the case with a zero dimension below relies on.
bool allZero(const MLMultiArray& array) {
    for (int64_t i = 0; i < array.count(); ++i)
        if (array.valueAt(i) != 0) return false;
    return true;
}

TEST(EncoderCacheManagerTest, InitialCachesAreZeroArraysOfTheModelsShapesAndTypes) {
    struct Case {
        EncoderCacheManager::CacheConfig config;
        int64_t channelCount, timeCount;
    };
    // The counts are the products of the shapes: 24 * 70 * 1024 = 1,720,320 and 24 * 1024 * 8 =
    // 196,608. A zero dimension is legal and gives an empty array, unlike the negative one further
    // down.
    const std::vector<Case> cases = {
        {{{1, 24, 70, 1024}, {1, 24, 1024, 8}, {1}}, 1'720'320, 196'608},
        {{{1, 2, 4, 8}, {1, 1, 1026, 1}, {1}}, 64, 1026},
        {{{0, 3}, {2}, {1, 1}}, 0, 2},
    };
    for (const auto& c : cases) {
        const auto caches = EncoderCacheManager::createInitialCaches(c.config);
        EXPECT_EQ(caches.channel->shape(), c.config.channelShape);
        EXPECT_EQ(caches.time->shape(), c.config.timeShape);
        EXPECT_EQ(caches.len->shape(), c.config.lenShape);
        EXPECT_EQ(caches.channel->count(), c.channelCount);
        EXPECT_EQ(caches.time->count(), c.timeCount);
        EXPECT_EQ(caches.channel->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(caches.time->dataType(), MLMultiArrayDataType::float32);
        EXPECT_EQ(caches.len->dataType(), MLMultiArrayDataType::int32);
        EXPECT_TRUE(allZero(*caches.channel) && allZero(*caches.time) && allZero(*caches.len));
    }
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1, -2}, {1}, {1}}), coreml::MLMultiArrayError);
    // 2^62 * 4 is 2^64, which int64 cannot hold, so the count has to be caught as an overflow and
    // not wrap round to 0.
    EXPECT_THROW(EncoderCacheManager::createInitialCaches({{1}, {int64_t{1} << 62, 4}, {1}}),
                 coreml::MLMultiArrayError);
    const auto half = EncoderCacheManager::createZeroArray({2, 3}, MLMultiArrayDataType::float16);
    EXPECT_EQ(half->dataType(), MLMultiArrayDataType::float16);
    EXPECT_TRUE(allZero(*half));
}

TEST(EncoderCacheManagerTest, ExtractionTakesArraysAndLeavesEverythingElseAbsent) {
    const auto channel = MLMultiArray::make({1, 2}, MLMultiArrayDataType::float32);
    const auto len = MLMultiArray::make({1}, MLMultiArrayDataType::int32);
    const MLDictionaryFeatureProvider onlyChannel({{"c", MLFeatureValue::featureValueWithMultiArray(channel)}});
    auto caches = EncoderCacheManager::extractCachesFromOutput(onlyChannel, "c", "t", "l");
    EXPECT_EQ(caches.channel, channel);  // the very array, not a copy
    EXPECT_EQ(caches.time, nullptr);
    EXPECT_EQ(caches.len, nullptr);

    // A value of another type under the right name counts as absent, and it does not stop the
    // remaining names from being read.
    const MLDictionaryFeatureProvider mixed({{"c", MLFeatureValue::featureValueWithString("not an array")},
                                             {"t", MLFeatureValue::featureValueWithInt64(3)},
                                             {"l", MLFeatureValue::featureValueWithMultiArray(len)}});
    caches = EncoderCacheManager::extractCachesFromOutput(mixed, "c", "t", "l");
    EXPECT_EQ(caches.channel, nullptr);
    EXPECT_EQ(caches.time, nullptr);
    EXPECT_EQ(caches.len, len);
}

}  // namespace
}  // namespace vocalith
