#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"

#include <climits>
#include <gtest/gtest.h>
#include <string>

namespace vocalith {
namespace {

namespace MN = ModelNames;
using SortVariant = MN::Sortformer::Variant;
using MN::Sortformer::ModelPrecision;

TEST(SortformerConfigBundle, FollowsTheVariantAndPrecision) {
    SortformerConfig config = MN::Sortformer::defaultConfiguration(SortVariant::efficientV2_1);
    config.precision = ModelPrecision::palettized;
    EXPECT_EQ(MN::Sortformer::bundle(config), "v3/palettized/SortformerEfficient_v2.1.mlmodelc");
    config.modelVariant.reset();
    EXPECT_EQ(MN::Sortformer::bundle(config), std::nullopt);
}

TEST(SortformerConfigDefaults, DefaultConfigurations) {
    struct Row {
        SortVariant variant;
        int chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
    };
    const Row rows[] = {
        {SortVariant::fastV2, 6, 7, 40, 31},
        {SortVariant::fastV2_1, 6, 7, 40, 31},
        {SortVariant::balancedV2, 6, 7, 188, 144},
        {SortVariant::balancedV2_1, 6, 7, 188, 144},
        {SortVariant::highContextV2, 340, 40, 40, 340},
        {SortVariant::highContextV2_1, 340, 40, 40, 340},
        {SortVariant::efficientV2_1, 25, 7, 40, 31},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(MN::Sortformer::name(row.variant)));
        const SortformerConfig c = MN::Sortformer::defaultConfiguration(row.variant);
        EXPECT_EQ(c.modelVariant, row.variant);
        EXPECT_EQ(c.precision, ModelPrecision::fp16);
        EXPECT_EQ(c.numSpeakers, 4);
        EXPECT_EQ(c.preEncoderDims, 512);
        EXPECT_EQ(c.subsamplingFactor, 8);
        EXPECT_EQ(c.chunkLen, row.chunkLen);
        EXPECT_EQ(c.chunkLeftContext, 1);
        EXPECT_EQ(c.chunkRightContext, row.chunkRightContext);
        EXPECT_EQ(c.fifoLen, row.fifoLen);
        EXPECT_EQ(c.spkcacheLen, 188);
        EXPECT_EQ(c.spkcacheUpdatePeriod, row.spkcacheUpdatePeriod);
        EXPECT_EQ(c.spkcacheSilFramesPerSpk, 3);
        EXPECT_FALSE(c.debugMode);
        EXPECT_EQ(c.sampleRate, 16000);
        EXPECT_EQ(c.melWindow, 400);
        EXPECT_EQ(c.melStride, 160);
        EXPECT_EQ(c.melFeatures, 128);
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_EQ(c.maxIndex, 99999);
        // A variant's own defaults always fit its model; the other shapes fit only where they agree.
        for (const Row& other : rows) {
            const bool sameShape = other.chunkLen == row.chunkLen && other.chunkRightContext == row.chunkRightContext &&
                                   other.fifoLen == row.fifoLen;
            EXPECT_EQ(MN::Sortformer::isCompatible(other.variant, c), sameShape)
                << "against " << MN::Sortformer::name(other.variant);
        }
    }
}

TEST(SortformerConfigDefaults, CompatibilityTestsOnlyFramesFifoAndCache) {
    SortformerConfig c = MN::Sortformer::defaultConfiguration(SortVariant::fastV2);
    c.chunkLen = 5;
    c.chunkLeftContext = 2;
    c.numSpeakers = 9;
    c.spkcacheUpdatePeriod = 1;
    EXPECT_TRUE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));  // (5+2+7)·8 = (6+1+7)·8 = 112
    c.subsamplingFactor = 4;
    c.chunkLen = 19;  // (19+2+7)·4 = 112
    EXPECT_TRUE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    c.fifoLen = 41;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    c.fifoLen = 40;
    c.spkcacheLen = 187;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    c.spkcacheLen = 188;
    c.subsamplingFactor = 0;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    // Extreme values must not overflow (the sanitizers would report it).
    c.subsamplingFactor = INT_MAX;
    c.chunkLen = INT_MAX;
    c.chunkLeftContext = INT_MAX;
    c.chunkRightContext = INT_MAX;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    c.subsamplingFactor = INT_MIN;
    c.chunkLen = INT_MIN;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
}

}  // namespace
}  // namespace vocalith
