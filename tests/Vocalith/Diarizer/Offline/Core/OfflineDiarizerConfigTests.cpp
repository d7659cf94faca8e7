/*
 * Checks an offline diarizer configuration from its defaults through derived window lengths,
 * validation and copies with other speaker counts. Validation cases go through failure(), which
 * turns a thrown OfflineDiarizationError into an optional message, so a table row can expect
 * either an exact text or nothing. Table rows start from a fresh default config and change it
 * through a function or through the flat accessors, so their order does not matter for the
 * outcome. The last test fixes the prefixes of the error factories, which are the same prefixes
 * the validation messages start with.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <limits>
#include <optional>
#include <string>

namespace vocalith {
namespace {

using Config = OfflineDiarizerConfig;
using Case = OfflineDiarizationError::Case;
// NaN compares false with any number, so a check written as "reject if value <= 0" would let it
// through. The rows that use it require range checks that fail when the comparison is unordered.
constexpr double kConfigNaN = std::numeric_limits<double>::quiet_NaN();

// The message of validate(), or none when it passes.
std::optional<std::string> failure(const Config& config, Case* errorCase = nullptr) {
    // Only OfflineDiarizationError is turned into a result. Any other exception type leaves this
    // helper and fails the calling test.
    try {
        config.validate();
        return std::nullopt;
    } catch (const OfflineDiarizationError& error) {
        // errorCase is written only when validate() throws, so a caller has to give its variable a
        // starting value before the call.
        if (errorCase) *errorCase = error.errorCase();
        return std::string(error.what());
    }
}

TEST(OfflineDiarizerConfig, Defaults) {
    const Config config = Config::defaults();
    // The doubles are compared exactly, without a tolerance, so a default has to be the very value
    // its literal rounds to.
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 10.0);
    EXPECT_EQ(config.segmentation.sampleRate, 16000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.2);
    EXPECT_EQ(config.segmentation.batchSize, 32);
    EXPECT_EQ(config.embedding.batchSize, 32);
    EXPECT_TRUE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 1.0);
    EXPECT_EQ(config.embedding.skipStrategy, Config::EmbeddingSkipStrategy::none());
    EXPECT_EQ(config.clustering.threshold, 0.6);
    EXPECT_EQ(config.Fa(), 0.07);
    EXPECT_EQ(config.Fb(), 0.8);
    // The counts are optionals and the || tests whether one is present, not its value. A default
    // count of 0 would fail here as well.
    EXPECT_FALSE(config.clustering.minSpeakers || config.clustering.maxSpeakers || config.clustering.numSpeakers);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.vbx.maxIterations, 20);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.0001);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.1);
    EXPECT_FALSE(config.postProcessing.exclusiveSegments);
    EXPECT_FALSE(config.zeroVoteReembed.enabled);
    EXPECT_EQ(config.zeroVoteReembed.minDurationSeconds, 0.4);
    EXPECT_FALSE(config.exportConfig.embeddingsPath);
    EXPECT_FALSE(config.exposeChunkEmbeddings);
    // Both lengths are derived from the segmentation fields: 10.0 s at 16000 samples per second is
    // 160000, and a step ratio of 0.2 of that is 32000.
    EXPECT_EQ(config.samplesPerWindow(), 160000);
    EXPECT_EQ(config.samplesPerStep(), 32000);
    // The defaults have to pass their own validation. ValidateTable relies on it: a row that
    // changes one field can then blame the resulting message on that field.
    EXPECT_EQ(failure(config), std::nullopt);
}

// The window length is duration times rate, truncated; the step is that length times the ratio,
// truncated, but at least 1. For 2.5 s at 16000 and a ratio of 0.3 this gives 40000 and 12000.
// With 0.99999 s at a rate of 1 the window holds 0 samples, which shows truncation and not
// rounding, while the step stays 1. A step of 0 would leave successive windows at the same offset.
TEST(OfflineDiarizerConfig, DerivedLengths) {
    struct Row {
        double window;
        std::int64_t rate;
        double ratio;
        std::int64_t samples;
        std::int64_t step;
    };
    const Row rows[] = {
        {10.0, 16000, 1.0, 160000, 160000},
        {10.0, 16000, 1e-9, 160000, 1},  // the product truncates to 0
        {0.99999, 1, 0.5, 0, 1},
        {2.5, 16000, 0.3, 40000, 12000},
        {0.1, 16000, 0.2, 1600, 320},
    };
    for (const auto& row : rows) {
        Config config;
        // The flat accessors return references, so these assignments must reach the nested
        // segmentation fields that the lengths are computed from. validate() is not involved,
        // which is why a window of 0 samples can be tested.
        config.windowDuration() = row.window;
        config.sampleRate() = row.rate;
        config.segmentationStepRatio() = row.ratio;
        EXPECT_EQ(config.samplesPerWindow(), row.samples) << row.window;
        EXPECT_EQ(config.samplesPerStep(), row.step) << row.window;
    }
}

// Each row changes a default config and states the whole message, so the wording, the number
// format and the order of the checks are all fixed here. Changing any of them in validate() means
// changing the rows too.
TEST(OfflineDiarizerConfig, ValidateTable) {
    struct Row {
        std::function<void(Config&)> change;
        std::optional<std::string> message;
        // Rows that leave this member out expect invalidConfiguration. The batch size rows have to
        // name their case.
        Case errorCase = Case::invalidConfiguration;
    };
    // The bounds are probed from both sides: a threshold of 2.0 passes because the range is closed
    // at the top, while 0 fails because it is open at the bottom. A float setting such as 1.1f has
    // to print as 1.1, without the extra digits that widening it to double would show.
    const Row rows[] = {
        {[](Config& c) { c.clustering.threshold = 2.0; }, std::nullopt},
        {[](Config& c) { c.clustering.threshold = 0; },
         "Invalid configuration: clustering.threshold must be within (0, 2], got 0.0"},
        {[](Config& c) { c.clustering.threshold = kConfigNaN; },
         "Invalid configuration: clustering.threshold must be within (0, 2], got nan"},
        {[](Config& c) { c.clustering.threshold = 2.5; },
         "Invalid configuration: clustering.threshold must be within (0, 2], got 2.5"},
        {[](Config& c) { c.clustering.warmStartFa = 0; },
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.0, Fb=0.8)"},
        {[](Config& c) { c.clustering.warmStartFb = -1; },
         "Invalid configuration: clustering warm-start Fa/Fb must be positive (Fa=0.07, Fb=-1.0)"},
        {[](Config& c) { c.segmentation.windowDurationSeconds = 0; },
         "Invalid configuration: segmentation.windowDurationSeconds must be positive, got 0.0"},
        {[](Config& c) { c.segmentation.sampleRate = 0; }, "Invalid configuration: sampleRate must be positive"},
        {[](Config& c) { c.segmentation.stepRatio = 1.0; }, std::nullopt},
        {[](Config& c) { c.segmentation.stepRatio = 1.5; },
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 1.5"},
        {[](Config& c) { c.segmentation.stepRatio = 0; },
         "Invalid configuration: segmentation.stepRatio must be within (0, 1], got 0.0"},
        {[](Config& c) { c.segmentation.batchSize = 32; }, std::nullopt},
        {[](Config& c) { c.segmentation.batchSize = 33; },
         "Invalid batch size: segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
         "got 33",
         Case::invalidBatchSize},
        {[](Config& c) { c.segmentation.batchSize = 0; },
         "Invalid batch size: segmentation.batchSize must be within 1...32 (the segmentation model's batch range), "
         "got 0",
         Case::invalidBatchSize},
        {[](Config& c) { c.embedding.batchSize = 0; }, "Invalid batch size: embeddingBatchSize must be > 0",
         Case::invalidBatchSize},
        {[](Config& c) { c.embedding.batchSize = 33; },
         "Invalid batch size: embeddingBatchSize must be <= 32 to fit PLDA batch limits", Case::invalidBatchSize},
        {[](Config& c) { c.vbx.maxIterations = 0; }, "Invalid configuration: maxVBxIterations must be > 0, got 0"},
        {[](Config& c) { c.vbx.convergenceTolerance = 0; },
         "Invalid configuration: convergenceTolerance must be positive"},
        {[](Config& c) { c.embedding.minSegmentDurationSeconds = -0.1; },
         "Invalid configuration: embedding.minSegmentDuration must be >= 0"},
        {[](Config& c) { c.postProcessing.minGapDurationSeconds = kConfigNaN; },
         "Invalid configuration: minGapDuration must be >= 0"},
        {[](Config& c) { c.zeroVoteReembed.minDurationSeconds = -1; },
         "Invalid configuration: zeroVoteReembed.minDurationSeconds must be >= 0, got -1.0"},
        {[](Config& c) { c.segmentation.minDurationOn = -1; },
         "Invalid configuration: segmentation.minDurationOn must be >= 0"},
        {[](Config& c) { c.segmentation.minDurationOff = -1; },
         "Invalid configuration: segmentation.minDurationOff must be >= 0"},
        {[](Config& c) { c.segmentation.speechOnsetThreshold = 1.1f; },
         "Invalid configuration: speechOnsetThreshold must be within [0, 1], got 1.1"},
        {[](Config& c) {
             // The offset threshold may equal the onset threshold, as its upper bound is
             // inclusive. The onset has to be raised as well: the next row shows that an offset of
             // 0.6 already fails against the default onset.
             c.segmentation.speechOnsetThreshold = 0.7f;
             c.segmentation.speechOffsetThreshold = 0.7f;
         },
         std::nullopt},
        {[](Config& c) { c.segmentation.speechOffsetThreshold = 0.6f; },
         "Invalid configuration: speechOffsetThreshold must be within [0, speechOnsetThreshold], got 0.6"},
        // Two faults: the first in the checks' order is reported.
        {[](Config& c) {
             // The clustering check runs ahead of the embedding batch size check, so the expected
             // case is invalidConfiguration and not invalidBatchSize.
             c.clustering.threshold = 3;
             c.embedding.batchSize = 0;
         },
         "Invalid configuration: clustering.threshold must be within (0, 2], got 3.0"},
        {[](Config& c) {
             // An offset of -1 is outside its range too, but the iteration count is checked before
             // the speech thresholds, so -4 is what gets reported.
             c.segmentation.speechOffsetThreshold = -1;
             c.vbx.maxIterations = -4;
         },
         "Invalid configuration: maxVBxIterations must be > 0, got -4"},
        // The window's sample count must be finite and at most 2^31.
        {[](Config& c) {
             // At a rate of 1 the duration equals the sample count, here exactly 2^31, which is
             // still accepted. A double holds this integer and the next one exactly, so the limit
             // can be tested to the sample.
             c.segmentation.windowDurationSeconds = 2147483648.0;
             c.segmentation.sampleRate = 1;
         },
         std::nullopt},
        {[](Config& c) {
             // One sample past the limit. The row after this one crosses it at the default rate:
             // 134218 × 16000 is 2147488000, whereas 134217 seconds would give 2147472000 and fit.
             c.segmentation.windowDurationSeconds = 2147483649.0;
             c.segmentation.sampleRate = 1;
         },
         "Invalid configuration: segmentation window must hold a finite number of samples up to 2^31 "
         "(windowDurationSeconds=2147483649.0, sampleRate=1)"},
        {[](Config& c) { c.segmentation.windowDurationSeconds = 134218.0; },
         "Invalid configuration: segmentation window must hold a finite number of samples up to 2^31 "
         "(windowDurationSeconds=134218.0, sampleRate=16000)"},
        {[](Config& c) {
             // Infinity is greater than 0, so it gets past the check for a positive duration and
             // has to be stopped by the check for a finite sample count. The step ratio of 7 is
             // out of range as well, which shows that the window size is checked first.
             c.segmentation.windowDurationSeconds = std::numeric_limits<double>::infinity();
             c.segmentation.stepRatio = 7;
         },
         "Invalid configuration: segmentation window must hold a finite number of samples up to 2^31 "
         "(windowDurationSeconds=inf, sampleRate=16000)"},
        {[](Config& c) {
             // Both factors are finite, but 1e300 times about 9.2e18 exceeds the largest double,
             // about 1.8e308, and becomes infinity. The product must therefore be tested as a
             // double, before any conversion to an integer.
             c.segmentation.windowDurationSeconds = 1e300;
             c.segmentation.sampleRate = std::numeric_limits<std::int64_t>::max();
         },
         "Invalid configuration: segmentation window must hold a finite number of samples up to 2^31 "
         "(windowDurationSeconds=1e+300, sampleRate=9223372036854775807)"},
    };
    for (const auto& row : rows) {
        Config config;
        row.change(config);
        // Starts at a case that no row expects, so a failing row cannot match by accident if the
        // case was not filled in.
        Case got = Case::noSpeechDetected;
        const auto message = failure(config, &got);
        EXPECT_EQ(message, row.message);
        // A passing row leaves got at its starting value, which differs from the row's default
        // errorCase, so the cases are compared only where a message is expected.
        if (row.message) {
            EXPECT_EQ(got, row.errorCase) << *row.message;
        }
    }
}

// withSpeakers() returns a changed copy and has two forms. A single count sets numSpeakers and
// clears both bounds; a pair of optionals sets the bounds and clears numSpeakers. An exact count
// and a range thus do not stand side by side in the result.
TEST(OfflineDiarizerConfig, WithSpeakers) {
    Config config;
    config.clustering.minSpeakers = 2;
    config.clustering.maxSpeakers = 5;
    const Config exact = config.withSpeakers(std::int64_t{3});
    EXPECT_EQ(exact.clustering.numSpeakers, 3);
    EXPECT_FALSE(exact.clustering.minSpeakers);
    EXPECT_FALSE(exact.clustering.maxSpeakers);
    // Starts from the copy that holds an exact count of 3, to show that asking for a range drops
    // it.
    const Config range = exact.withSpeakers(1, std::nullopt);
    EXPECT_EQ(range.clustering.minSpeakers, 1);
    EXPECT_FALSE(range.clustering.maxSpeakers);
    EXPECT_FALSE(range.clustering.numSpeakers);
    const Config none = config.withSpeakers(std::nullopt, std::nullopt);
    EXPECT_FALSE(none.clustering.minSpeakers || none.clustering.maxSpeakers || none.clustering.numSpeakers);
    // Nothing else changes, and nothing is validated.
    config.clustering.threshold = 9;
    // A threshold of 9 lies outside (0, 2], so this call would throw if withSpeakers() validated
    // its result.
    Config back = config.withSpeakers(std::int64_t{0});
    EXPECT_EQ(back.clustering.threshold, 9);
    // Putting the clustering section back and comparing whole configs shows that the other
    // sections were carried over unchanged.
    back.clustering = config.clustering;
    EXPECT_EQ(back, config);
}

// flattened() takes many positional arguments of similar types. Neighbouring numbers differ here,
// so swapping two of them would fail a check, and the values also differ from those tested in
// Defaults, so an ignored argument would show.
TEST(OfflineDiarizerConfig, FlattenedViewAndInitialiser) {
    const Config config = Config::flattened(0.5, 0.1, 0.9, 8.0, 8000, 0.5, 16, false,
                                            Config::EmbeddingSkipStrategy::maskSimilarity(0.95f), 0.5, 0.2, true, 0.6f,
                                            0.4f, 0.3, 0.25, 12, 0.001, std::string("/tmp/e.json"));
    EXPECT_EQ(config.clustering.threshold, 0.5);
    EXPECT_EQ(config.clustering.warmStartFa, 0.1);
    EXPECT_EQ(config.clustering.warmStartFb, 0.9);
    EXPECT_EQ(config.segmentation.windowDurationSeconds, 8.0);
    EXPECT_EQ(config.segmentation.sampleRate, 8000);
    EXPECT_EQ(config.segmentation.stepRatio, 0.5);
    EXPECT_EQ(config.embedding.batchSize, 16);
    EXPECT_FALSE(config.embedding.excludeOverlap);
    EXPECT_EQ(config.embedding.skipStrategy.kind, Config::EmbeddingSkipStrategy::Kind::maskSimilarity);
    // The similarity threshold is a float and is compared with 0.95f. The double 0.95 is a
    // slightly different number and would not be equal.
    EXPECT_EQ(config.embedding.skipStrategy.threshold, 0.95f);
    EXPECT_EQ(config.embedding.minSegmentDurationSeconds, 0.5);
    EXPECT_EQ(config.postProcessing.minGapDurationSeconds, 0.2);
    EXPECT_TRUE(config.postProcessing.exclusiveSegments);
    EXPECT_EQ(config.segmentation.speechOnsetThreshold, 0.6f);
    EXPECT_EQ(config.segmentation.speechOffsetThreshold, 0.4f);
    EXPECT_EQ(config.segmentation.minDurationOn, 0.3);
    EXPECT_EQ(config.segmentation.minDurationOff, 0.25);
    EXPECT_EQ(config.vbx.maxIterations, 12);
    EXPECT_EQ(config.vbx.convergenceTolerance, 0.001);
    EXPECT_EQ(config.exportConfig.embeddingsPath, "/tmp/e.json");
    // The fields it does not take.
    EXPECT_EQ(config.segmentation.batchSize, 32);
    EXPECT_TRUE(config.clustering.constrainedAssignment);
    EXPECT_EQ(config.zeroVoteReembed, Config::ZeroVoteReembed::disabled());
    EXPECT_FALSE(config.exposeChunkEmbeddings);

    Config edited;
    // Writing through a flat name must change the nested field itself, not a copy of it.
    edited.minGapDuration() = 0.7;
    edited.maxVBxIterations() = 3;
    EXPECT_EQ(edited.postProcessing.minGapDurationSeconds, 0.7);
    EXPECT_EQ(edited.vbx.maxIterations, 3);
}

TEST(OfflineDiarizationError, Descriptions) {
    using E = OfflineDiarizationError;
    // what() returns a C string, so the text is compared with EXPECT_STREQ; EXPECT_EQ would
    // compare pointers. The temporary error lives until the comparison has finished, which keeps
    // the pointer valid.
    EXPECT_STREQ(E::modelNotLoaded("x").what(), "Model not loaded: x");
    EXPECT_STREQ(E::invalidConfiguration("x").what(), "Invalid configuration: x");
    EXPECT_STREQ(E::invalidBatchSize("x").what(), "Invalid batch size: x");
    EXPECT_STREQ(E::processingFailed("x").what(), "Processing failed: x");
    EXPECT_STREQ(E::exportFailed("x").what(), "Failed to export data: x");
    EXPECT_STREQ(E::invalidSpan("x").what(), "Invalid span: x");
    EXPECT_STREQ(E::noSpeechDetected().what(), "No speech detected in audio");
    EXPECT_EQ(E::invalidSpan("x").errorCase(), E::Case::invalidSpan);
}

}  // namespace
}  // namespace vocalith
