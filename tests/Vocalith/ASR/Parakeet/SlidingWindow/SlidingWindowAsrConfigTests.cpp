/*
 * Checks the sliding-window configuration as a plain value: its presets, the rule behind the
 * hypothesis length, the copies made by applying, the sample count of a window and the limits that
 * validate enforces. The last two work on the same three durations: windowSamples turns whatever
 * it is given into a number, while validate throws for a window an engine cannot take. The final
 * test covers the wording of the errors and how an update derives its token texts.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"
#include "tests/support/Caught.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <stdexcept>

namespace {

using vocalith::Language;
using vocalith::SlidingWindowAsrConfig;
using vocalith::SlidingWindowAsrError;
using vocalith::TdtConfig;

// Sets just the three durations that make up a window. Nothing is checked here, so NaN, negative
// and infinite values reach windowSamples and validate as given.
SlidingWindowAsrConfig windowOf(double left, double chunk, double right) {
    SlidingWindowAsrConfig config;
    config.leftContextSeconds = left;
    config.chunkSeconds = chunk;
    config.rightContextSeconds = right;
    return config;
}

TEST(SlidingWindowAsrConfig, PresetsAndConstructors) {
    const auto standard = SlidingWindowAsrConfig::defaults();
    // The two presets differ in the second and sixth arguments: 2.0 and 0.85 here, 1.0 and 0.8 for
    // streaming.
    EXPECT_EQ(standard, SlidingWindowAsrConfig(11.0, 2.0, 2.0, 2.0, 10.0, 0.85, std::nullopt, std::nullopt));
    EXPECT_EQ(SlidingWindowAsrConfig::streaming(),
              SlidingWindowAsrConfig(11.0, 1.0, 2.0, 2.0, 10.0, 0.8, std::nullopt, std::nullopt));
    struct Case {
        double duration;
        double hypothesis;
    };
    // The hypothesis length is half the duration, capped at 1.0: 1.5 gives 0.75, while 4.0 would
    // give 2.0 and is cut to 1.0. NaN has to end at the cap too, although any ordering comparison
    // with it is false.
    for (const Case& c : {Case{1.5, 0.75}, Case{4.0, 1.0}, Case{std::nan(""), 1.0}}) {
        SCOPED_TRACE(c.duration);
        const auto custom = SlidingWindowAsrConfig::custom(c.duration, 0.9);
        EXPECT_EQ(custom.hypothesisChunkSeconds, c.hypothesis);
        EXPECT_EQ(custom.confirmationThreshold, 0.9);
        EXPECT_EQ(custom.leftContextSeconds, 2.0);
        EXPECT_EQ(custom.rightContextSeconds, 2.0);
        EXPECT_EQ(custom.minContextForConfirmation, 10.0);
        // This constructor takes the threshold first and the duration second, the reverse of
        // custom; both are doubles, so swapped arguments would still compile.
        const SlidingWindowAsrConfig initialised(0.9, c.duration);
        EXPECT_EQ(initialised.hypothesisChunkSeconds, c.hypothesis);
        // NaN is unequal to itself, so two configurations that hold it as their chunk cannot
        // compare equal, even when alike.
        if (!std::isnan(c.duration)) {
            EXPECT_EQ(initialised, custom);
        }
    }
}

TEST(SlidingWindowAsrConfig, ApplyingReplacesOneField) {
    TdtConfig tdt;
    tdt.blankId = 1024;
    // Applying returns a changed copy, so calls can be chained; the language set here has to
    // survive the later TDT step.
    const auto withLanguage = SlidingWindowAsrConfig::defaults().applying(Language::german);
    EXPECT_EQ(withLanguage.language, Language::german);
    const auto withTdt = withLanguage.applying(tdt);
    EXPECT_EQ(withTdt.language, Language::german);
    EXPECT_EQ(withTdt.tdtConfig, tdt);
    // The typed empty optional selects the language overload and clears the field.
    EXPECT_EQ(withTdt.applying(std::optional<Language>{}).language, std::nullopt);

    // The engine configuration: TDT defaults without a TDT configuration, else that one.
    const auto standard = SlidingWindowAsrConfig::defaults().asrConfig();
    EXPECT_EQ(standard.tdtConfig.blankId, 8192);
    EXPECT_EQ(standard.tdtConfig.durationBins, (std::vector<int>{0, 1, 2, 3, 4}));
    EXPECT_EQ(standard.encoderHiddenSize, 1024);
    EXPECT_EQ(standard.streamingThreshold, 480000);
    EXPECT_TRUE(standard.seamGapRepair);
    EXPECT_EQ(standard.seamGapRepairMinGapSeconds, 0.5);
    EXPECT_FALSE(standard.melChunkContextOverride.has_value());
    EXPECT_EQ(withTdt.asrConfig().tdtConfig, tdt);
}

TEST(SlidingWindowAsrConfig, WindowSamplesTruncateEachPart) {
    struct Case {
        double left, chunk, right;
        int64_t samples;
    };
    for (const Case& c : {Case{2, 11, 2, 240000}, Case{2, 12, 2, 256000}, Case{2, 5, 2, 144000},
                          Case{0.00005, 0.00005, 0.00005, 0}, Case{0.0001, 0.0001, 0.0001, 3}}) {
        SCOPED_TRACE(c.chunk);
        EXPECT_EQ(windowOf(c.left, c.chunk, c.right).windowSamples(), c.samples);
    }
    EXPECT_EQ(SlidingWindowAsrConfig::streaming().windowSamples(), 240000);
    // Values without a sample count never reach an undefined conversion.
    EXPECT_EQ(windowOf(std::nan(""), 1, 0).windowSamples(), 16000);
    // The sum has to stop at the int64 limit as well as the conversion: two parts that both sit at
    // the maximum would overflow if simply added.
    EXPECT_EQ(windowOf(1e300, 1e300, 0).windowSamples(), std::numeric_limits<int64_t>::max());
}

TEST(SlidingWindowAsrConfig, ValidateRefusesWindowsTheEngineCannotTake) {
    struct Case {
        const char* name;
        SlidingWindowAsrConfig config;
        const char* message;  // null: passes
    };
    const double inf = std::numeric_limits<double>::infinity();
    // The limit of 15 s is inclusive, and 15.0625 s, or 241000 samples, is refused. The checks
    // have an order: an infinite context is reported as not finite rather than as too long, and
    // where the three parts are all shorter than a sample the message names the chunk. Zero
    // contexts are allowed, a zero chunk is not.
    const Case cases[] = {
        {"default", SlidingWindowAsrConfig::defaults(), nullptr},
        {"streaming", SlidingWindowAsrConfig::streaming(), nullptr},
        {"5/2/2", windowOf(2, 5, 2), nullptr},
        {"exactly 15 s by parts", windowOf(0, 15, 0), nullptr},
        {"2/12/2", windowOf(2, 12, 2),
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 16.0s (256000 samples) "
         "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {"15.0625 s", windowOf(2, 11.0625, 2),
         "Invalid configuration: leftContextSeconds + chunkSeconds + rightContextSeconds = 15.0625s (241000 samples) "
         "exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)"},
        {"NaN chunk", windowOf(2, std::nan(""), 2),
         "Invalid configuration: chunkSeconds = nans is not a finite, non-negative duration"},
        {"infinite right", windowOf(2, 1, inf),
         "Invalid configuration: rightContextSeconds = infs is not a finite, non-negative duration"},
        {"negative left", windowOf(-1, 5, 2),
         "Invalid configuration: leftContextSeconds = -1.0s is not a finite, non-negative duration"},
        {"chunk under a sample", windowOf(0.00005, 0.00005, 0.00005),
         "Invalid configuration: chunkSeconds = 5e-05s is shorter than one sample at 16 kHz"},
        {"zero chunk", windowOf(2, 0, 2),
         "Invalid configuration: chunkSeconds = 0.0s is shorter than one sample at 16 kHz"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto error = testsupport::caught<SlidingWindowAsrError>([&] { c.config.validate(); });
        if (!c.message) {
            EXPECT_FALSE(error.has_value());
            continue;
        }
        ASSERT_TRUE(error.has_value());
        EXPECT_EQ(error->errorCase(), SlidingWindowAsrError::Case::invalidConfiguration);
        EXPECT_EQ(error->errorDescription(), c.message);
    }
}

TEST(SlidingWindowAsrConfig, ErrorMessagesAndUpdateTokens) {
    const auto wrapped = std::make_exception_ptr(std::runtime_error("decoder broke"));
    struct Case {
        SlidingWindowAsrError error;
        const char* message;
    };
    const Case cases[] = {
        {SlidingWindowAsrError::streamAlreadyExists(vocalith::AudioSource::system),
         "A stream already exists for source: system"},
        {SlidingWindowAsrError::streamAlreadyExists(vocalith::AudioSource::microphone),
         "A stream already exists for source: microphone"},
        {SlidingWindowAsrError::audioBufferProcessingFailed(wrapped), "Audio buffer processing failed: decoder broke"},
        {SlidingWindowAsrError::audioConversionFailed(wrapped), "Audio conversion failed: decoder broke"},
        {SlidingWindowAsrError::modelProcessingFailed(wrapped), "Model processing failed: decoder broke"},
        {SlidingWindowAsrError::invalidConfiguration("x"), "Invalid configuration: x"},
        {SlidingWindowAsrError::modelsNotLoaded(), "ASR models have not been loaded"},
        {SlidingWindowAsrError::bufferOverflow(), "Audio buffer overflow occurred"},
    };
    for (const Case& c : cases) EXPECT_EQ(c.error.errorDescription(), c.message);

    // Token texts come from the timings, not from the ids: ids alone give an empty list. The
    // leading space of a word's token is kept.
    vocalith::SlidingWindowTranscriptionUpdate update;
    update.tokenIds = {1, 2};
    EXPECT_TRUE(update.tokens().empty());
    update.tokenTimings = {{" a", 1, 0, 0.1, 1}, {"b", 2, 0.1, 0.2, 1}};
    EXPECT_EQ(update.tokens(), (std::vector<std::string>{" a", "b"}));
}

}  // namespace
