/*
 * Checks the numbers the Sortformer diarizer is built on, without running a model. The variant
 * table supplies default configurations, and the presets, the compatibility test and the chunk
 * arithmetic are checked against it, while make() is checked for adjusting some out-of-range
 * settings and refusing others. The last tests follow those settings into what they size or cut:
 * the streaming state's buffers and the feature loader's chunks. Lengths such as chunkLen count
 * output frames of subsamplingFactor mel frames each, so a default chunk of 6 with contexts 1 and
 * 7 covers (6 + 1 + 7) · 8 = 112 mel frames.
 */
#include "Vocalith/Diarizer/Sortformer/SortformerConfig.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerError.hpp"
#include "Vocalith/Diarizer/Sortformer/SortformerStreamingState.hpp"
#include "tests/support/Caught.hpp"

#include <climits>
#include <cmath>
#include <functional>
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
    // The variant is optional. A configuration tied to no variant names no bundle, so the result
    // is nullopt and not a default path.
    config.modelVariant.reset();
    EXPECT_EQ(MN::Sortformer::bundle(config), std::nullopt);
}

TEST(SortformerConfigDefaults, DefaultConfigurations) {
    struct Row {
        SortVariant variant;
        int chunkLen, chunkRightContext, fifoLen, spkcacheUpdatePeriod;
    };
    // Each row already lies within the limits that make() enforces, with the update period between
    // chunkLen and fifoLen + chunkLen: 25 ≤ 31 ≤ 65 for the efficient variant, 340 ≤ 340 ≤ 380 for
    // the high-context ones.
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
        // Exact equality works here because both sides are floats. The double 0.2 would not
        // compare equal to 0.2f, so the f suffixes matter.
        EXPECT_EQ(c.silenceThreshold, 0.2f);
        EXPECT_EQ(c.predScoreThreshold, 0.25f);
        EXPECT_EQ(c.scoresBoostLatest, 0.05f);
        EXPECT_EQ(c.strongBoostRate, 0.75f);
        EXPECT_EQ(c.weakBoostRate, 1.5f);
        EXPECT_EQ(c.minPosScoresRate, 0.5f);
        EXPECT_EQ(c.maxIndex, 99999);
        // A variant's own defaults always fit its model; the other shapes fit only where they agree.
        for (const Row& other : rows) {
            // Three fields are enough to predict the answer, because the left context, subsampling
            // factor and cache length are the same in every row. The update period differs between
            // rows but has no part in the fit.
            const bool sameShape = other.chunkLen == row.chunkLen && other.chunkRightContext == row.chunkRightContext &&
                                   other.fifoLen == row.fifoLen;
            EXPECT_EQ(MN::Sortformer::isCompatible(other.variant, c), sameShape)
                << "against " << MN::Sortformer::name(other.variant);
        }
    }
}

// One configuration is edited step by step, so each check inherits the edits above it and the sums
// in the margin depend on that order.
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
    // The FIFO length goes back to 40 first, so that the cache length is the only field that can
    // cause the next refusal.
    c.fifoLen = 40;
    c.spkcacheLen = 187;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    c.spkcacheLen = 188;
    // A factor of 0 gives 0 mel frames against the model's 112, which has to come out as an
    // ordinary mismatch.
    c.subsamplingFactor = 0;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    // Extreme values must not overflow (the sanitizers would report it).
    c.subsamplingFactor = INT_MAX;
    // With these values the frame count is 3 · INT_MAX · INT_MAX, about 1.4e19. That is beyond
    // even a 64-bit integer (about 9.2e18), so widening the operands alone does not prevent
    // overflow.
    c.chunkLen = INT_MAX;
    c.chunkLeftContext = INT_MAX;
    c.chunkRightContext = INT_MAX;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
    // The sum INT_MIN + 2 · INT_MAX is positive again (2147483646), so here the negative factor
    // alone makes the product negative.
    c.subsamplingFactor = INT_MIN;
    c.chunkLen = INT_MIN;
    EXPECT_FALSE(MN::Sortformer::isCompatible(SortVariant::fastV2, c));
}

TEST(SortformerConfigPresets, DefaultIsFastV2_1) {
    const SortformerConfig config = SortformerConfig::defaults();
    EXPECT_EQ(config, SortformerConfig::fastV2_1());
    EXPECT_EQ(config, SortformerConfig{});
    // One output frame is 8 mel frames of 160 samples: 1280 / 16000 Hz = 0.08 s.
    EXPECT_EQ(config.frameDurationSeconds(), 0.08f);
    EXPECT_EQ(config.chunkMelFrames(), 112);
    // The core leaves out both contexts, 6 · 8 = 48 mel frames, and is the distance by which
    // successive chunks advance.
    EXPECT_EQ(config.coreFrames(), 48);
}

TEST(SortformerConfigPresets, EachPresetIsItsModelsConfiguration) {
    struct Row {
        SortformerConfig preset;
        SortVariant variant;
        int64_t chunkMelFrames;
    };
    // The last column is (chunk + left + right) · 8, for example (340 + 1 + 40) · 8 = 3048 and (25
    // + 1 + 7) · 8 = 264.
    const Row rows[] = {
        {SortformerConfig::fastV2(), SortVariant::fastV2, 112},
        {SortformerConfig::fastV2_1(), SortVariant::fastV2_1, 112},
        {SortformerConfig::balancedV2(), SortVariant::balancedV2, 112},
        {SortformerConfig::balancedV2_1(), SortVariant::balancedV2_1, 112},
        {SortformerConfig::highContextV2(), SortVariant::highContextV2, 3048},
        {SortformerConfig::highContextV2_1(), SortVariant::highContextV2_1, 3048},
        {SortformerConfig::efficientV2_1(), SortVariant::efficientV2_1, 264},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(std::string(MN::Sortformer::name(row.variant)));
        EXPECT_EQ(row.preset, MN::Sortformer::defaultConfiguration(row.variant));
        EXPECT_EQ(row.preset.chunkMelFrames(), row.chunkMelFrames);
        EXPECT_TRUE(MN::Sortformer::isCompatible(row.variant, row.preset));
    }
    EXPECT_FALSE(SortformerConfig::defaults().isCompatible(SortformerConfig::efficientV2_1()));
    EXPECT_TRUE(SortformerConfig::balancedV2().isCompatible(SortformerConfig::balancedV2_1()));
    // Thresholds and boost rates take no part in the comparison, so changing them keeps two
    // configurations compatible.
    SortformerConfig floats = SortformerConfig::fastV2();
    floats.silenceThreshold = 0.3f;
    floats.weakBoostRate = 2;
    EXPECT_TRUE(SortformerConfig::fastV2().isCompatible(floats));
    // Both have 112 mel frames and a cache of 188; the FIFO lengths, 40 against 188, set them
    // apart.
    EXPECT_FALSE(SortformerConfig::fastV2().isCompatible(SortformerConfig::balancedV2()));
}

TEST(SortformerConfigInitialiser, Normalises) {
    struct Case {
        int chunkLen, fifoLen, spkcacheLen, period, silence;
        int expectChunkLen, expectSpkcacheLen, expectPeriod;
    };
    // Three limits show in these rows. A chunk has at least 1 frame. The cache holds at least (1 +
    // silence frames) for each of 4 speakers, so silence 10 lifts 20 to 11 · 4 = 44. The period is
    // clamped between chunkLen and fifoLen + chunkLen, so 100 becomes 46 and 2 becomes 6; with an
    // empty FIFO both limits meet at 6.
    const Case cases[] = {
        {0, 40, 188, 31, 3, 1, 188, 31},  {-5, 40, 188, 31, 3, 1, 188, 31}, {6, 40, 20, 31, 10, 6, 44, 31},
        {6, 40, 188, 100, 3, 6, 188, 46}, {6, 40, 188, 2, 3, 6, 188, 6},    {6, 0, 188, 31, 0, 6, 188, 6},
        {6, 40, 0, 31, 0, 6, 4, 31},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(testing::Message() << c.chunkLen << "/" << c.spkcacheLen << "/" << c.period);
        // The contexts, thresholds and rates differ from the defaults and from one another, so two
        // swapped arguments in this long positional list would show up below.
        const SortformerConfig config =
            SortformerConfig::make(SortVariant::balancedV2, ModelPrecision::palettized, c.chunkLen, 2, 9, c.fifoLen,
                                   c.spkcacheLen, c.period, 0.3f, c.silence, 0.4f, 0.06f, 0.7f, 1.4f, 0.6f, true);
        EXPECT_EQ(config.chunkLen, c.expectChunkLen);
        EXPECT_EQ(config.spkcacheLen, c.expectSpkcacheLen);
        EXPECT_EQ(config.spkcacheUpdatePeriod, c.expectPeriod);
        EXPECT_EQ(config.modelVariant, SortVariant::balancedV2);
        EXPECT_EQ(config.precision, ModelPrecision::palettized);
        EXPECT_EQ(config.chunkLeftContext, 2);
        EXPECT_EQ(config.chunkRightContext, 9);
        EXPECT_EQ(config.fifoLen, c.fifoLen);
        EXPECT_EQ(config.spkcacheSilFramesPerSpk, c.silence);
        EXPECT_EQ(config.silenceThreshold, 0.3f);
        EXPECT_EQ(config.predScoreThreshold, 0.4f);
        EXPECT_EQ(config.scoresBoostLatest, 0.06f);
        EXPECT_EQ(config.strongBoostRate, 0.7f);
        EXPECT_EQ(config.weakBoostRate, 1.4f);
        EXPECT_EQ(config.minPosScoresRate, 0.6f);
        EXPECT_TRUE(config.debugMode);
        EXPECT_EQ(config.numSpeakers, 4);
        EXPECT_EQ(config.preEncoderDims, 512);
        EXPECT_EQ(config.maxIndex, 99999);
    }
}

TEST(SortformerConfigInitialiser, RefusesNegativeCountsAndHugeLengths) {
    struct Case {
        int left, right, fifo, silence, cache;
    };
    // Each row has a single bad value. These are refused, whereas a low chunkLen or cache length
    // is raised. A silence count of INT_MAX would put the smallest cache, (1 + INT_MAX) · 4,
    // outside the int range.
    const Case cases[] = {{-1, 7, 40, 3, 188}, {1, -1, 40, 3, 188},      {1, 7, -1, 3, 188},
                          {1, 7, 40, -1, 188}, {1, INT_MAX, 40, 3, 188}, {1, 7, 40, INT_MAX, 188}};
    for (const Case& c : cases) {
        const auto error = testsupport::caught<SortformerError>([&] {
            SortformerConfig::make(std::nullopt, ModelPrecision::fp16, 6, c.left, c.right, c.fifo, c.cache, 31, 0.2f,
                                   c.silence, 0.25f, 0.05f, 0.75f, 1.5f, 0.5f, false);
        });
        ASSERT_TRUE(error) << c.left << " " << c.right << " " << c.fifo << " " << c.silence;
        EXPECT_EQ(error->errorCase(), SortformerError::Case::configurationError);
    }
    // Fields can be assigned directly, past the checks in make(), so chunkMelFrames() has to
    // detect an unrepresentable product itself and throw.
    SortformerConfig absurd;
    absurd.chunkLen = INT_MAX;
    absurd.chunkLeftContext = INT_MAX;
    absurd.chunkRightContext = INT_MAX;
    absurd.subsamplingFactor = INT_MAX;
    EXPECT_THROW(absurd.chunkMelFrames(), SortformerError);
}

TEST(SortformerError, Descriptions) {
    struct Case {
        SortformerError error;
        const char* text;
    };
    const Case cases[] = {
        {SortformerError::modelLoadFailed("x"), "Failed to load Sortformer model: x"},
        {SortformerError::preprocessorFailed("x"), "Preprocessor failed: x"},
        {SortformerError::inferenceFailed("x"), "Inference failed: x"},
        {SortformerError::invalidState("x"), "Invalid state: x"},
        {SortformerError::configurationError("x"), "Configuration error: x"},
        {SortformerError::insufficientChunkLength("x"), "Insufficient chunk length: x"},
        {SortformerError::insufficientPredsLength("x"), "Insufficient preds length: x"},
        {SortformerError::notInitialized(), "Sortformer diarizer not initialized. Call initialize() first."},
        {SortformerError::invalidAudioData(), "Invalid audio data provided."},
    };
    // EXPECT_STREQ compares the characters; EXPECT_EQ on two C strings would compare their
    // addresses.
    for (const Case& c : cases) EXPECT_STREQ(c.error.what(), c.text);
}

TEST(SortformerStreamingState, FreshAndCleanedUp) {
    SortformerStreamingState state(SortformerConfig::defaults());
    EXPECT_EQ(state.meanSilenceEmbedding, std::vector<float>(512, 0.0f));
    // The reserve covers the fullest moment: a cache of 188 frames plus one update of 31, and
    // below it a FIFO of 40 plus one chunk of 6, at 512 values a frame.
    EXPECT_GE(state.spkcache.capacity(), (188u + 31u) * 512u);
    EXPECT_GE(state.fifo.capacity(), (40u + 6u) * 512u);
    EXPECT_FALSE(state.spkcachePreds || state.fifoPreds);
    state.fifo.assign(512, 1.0f);
    state.fifoLength = 1;
    state.fifoPreds = std::vector<float>(4, 0.5f);
    state.silenceFrameCount = 3;
    state.cleanup();
    // A fresh state holds 512 zeros here and a cleaned-up one holds nothing, so cleanup() does not
    // bring back the starting state.
    EXPECT_TRUE(state.meanSilenceEmbedding.empty());
    EXPECT_TRUE(state.fifo.empty());
    EXPECT_EQ(state.fifoLength, 0);
    EXPECT_EQ(state.silenceFrameCount, 0);
    EXPECT_FALSE(state.fifoPreds);
    // Frame counts are the number of predictions divided by the 4 speakers: 8 / 4 = 2 confirmed
    // and 4 / 4 = 1 tentative.
    const StreamingUpdateResult result({1, 2, 3, 4, 5, 6, 7, 8}, {1, 2, 3, 4}, 4);
    EXPECT_EQ(result.confirmedFrameCount(), 2);
    EXPECT_EQ(result.tentativeFrameCount(), 1);
}

TEST(SortformerFeatureLoader, CutsOneSecondIntoThreeChunks) {
    std::vector<float> audio(16000);
    // Silence would give the frames equal features, and the comparison of first values below could
    // not notice a wrong offset.
    for (std::size_t i = 0; i < audio.size(); ++i) audio[i] = 0.3f * std::sin(0.05f * static_cast<float>(i));
    SortformerFeatureLoader loader(SortformerConfig::defaults(), audio);
    // 16000 samples at a stride of 160 give 16000 / 160 + 1 = 101 mel frames, and ⌈101 / 48⌉ = 3
    // chunks.
    EXPECT_EQ(loader.featLength, 101);
    EXPECT_EQ(loader.featSeqLength, 101);
    EXPECT_EQ(loader.numChunks, 3);
    struct Expected {
        int64_t left, right, length, firstFrame;
    };
    // Cores are frames 0–48, 48–96 and 96–101. The left context is 8 frames except at the start,
    // and the right one is up to 56 but stops at the end: 101 − 48 = 53, then 101 − 96 = 5, then
    // 0. The second chunk is thus 8 + 48 + 5 = 61 long and starts at frame 48 − 8 = 40.
    const Expected expected[] = {{0, 53, 101, 0}, {8, 5, 61, 40}, {8, 0, 13, 88}};
    for (const Expected& e : expected) {
        const auto chunk = loader.next();
        ASSERT_TRUE(chunk);
        EXPECT_EQ(chunk->leftOffset, e.left);
        EXPECT_EQ(chunk->rightOffset, e.right);
        EXPECT_EQ(chunk->chunkLength, e.length);
        ASSERT_EQ(chunk->chunkFeatures.size(), static_cast<std::size_t>(e.length * 128));
        EXPECT_EQ(chunk->chunkFeatures[0], loader.featSeq[static_cast<std::size_t>(e.firstFrame * 128)]);
    }
    EXPECT_FALSE(loader.next());
    EXPECT_EQ(loader.endFeat, 101);

    SortformerFeatureLoader empty(SortformerConfig::defaults(), {});
    // Empty audio still reports a sequence length of 1 but no chunks, so callers must go by
    // numChunks or next().
    EXPECT_EQ(empty.numChunks, 0);
    EXPECT_EQ(empty.featSeqLength, 1);
    EXPECT_FALSE(empty.next());
}

}  // namespace
}  // namespace vocalith
