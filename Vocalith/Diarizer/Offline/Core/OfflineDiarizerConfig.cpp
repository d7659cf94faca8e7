/*
 * Fills, checks and copies the offline diarizer's settings and derives window and step lengths in
 * samples. flattened writes through the reference accessors into the sections; the withSpeakers
 * overloads change a copy and leave the original as it was. None of these calls validate, so an
 * out-of-range value stays in place until a caller runs it. The sample counts accept unvalidated
 * settings too, because truncated gives a defined result for every double.
 */
#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizerConfig.hpp"

#include "Vocalith/Diarizer/Offline/Core/OfflineDiarizationError.hpp"
#include "Vocalith/Shared/DecimalText.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {
namespace {

// Truncation toward zero without undefined behaviour: saturates outside the 64-bit range.
std::int64_t truncated(double value) {
    // NaN fails both range comparisons below and would reach the cast, which is undefined for it.
    if (std::isnan(value)) return 0;
    // 2^63 is exact as a double, whereas the largest 64-bit integer, 2^63 - 1, is not and would
    // round up to it.
    constexpr double limit = 9223372036854775808.0;  // 2^63
    // Equality counts as too large here, since 2^63 itself does not fit; below, -2^63 does fit, so
    // that test is strict.
    if (value >= limit) return std::numeric_limits<std::int64_t>::max();
    if (value < -limit) return std::numeric_limits<std::int64_t>::min();
    return static_cast<std::int64_t>(value);
}

std::string text(double value) { return decimalText(value); }
std::string text(float value) { return decimalText(value); }

}  // namespace

// Starts from the default sections and overwrites just what is passed; segmentation.batchSize, for
// example, stays 32 and the speaker limits stay empty. Many neighbouring parameters share a type,
// so two swapped arguments compile without complaint: keep call sites in the declared order.
OfflineDiarizerConfig OfflineDiarizerConfig::flattened(
    double clusteringThreshold, double Fa, double Fb, double windowDuration, std::int64_t sampleRate,
    double segmentationStepRatio, std::int64_t embeddingBatchSize, bool embeddingExcludeOverlap,
    EmbeddingSkipStrategy embeddingSkipStrategy, double minSegmentDuration, double minGapDuration,
    bool exclusiveSegments, float speechOnsetThreshold, float speechOffsetThreshold, double segmentationMinDurationOn,
    double segmentationMinDurationOff, std::int64_t maxVBxIterations, double convergenceTolerance,
    std::optional<std::string> embeddingExportPath) {
    OfflineDiarizerConfig config;
    config.clusteringThreshold() = clusteringThreshold;
    config.Fa() = Fa;
    config.Fb() = Fb;
    config.windowDuration() = windowDuration;
    config.sampleRate() = sampleRate;
    config.segmentationStepRatio() = segmentationStepRatio;
    config.embeddingBatchSize() = embeddingBatchSize;
    config.embeddingExcludeOverlap() = embeddingExcludeOverlap;
    config.embeddingSkipStrategy() = embeddingSkipStrategy;
    config.minSegmentDuration() = minSegmentDuration;
    config.minGapDuration() = minGapDuration;
    config.exclusiveSegments() = exclusiveSegments;
    config.speechOnsetThreshold() = speechOnsetThreshold;
    config.speechOffsetThreshold() = speechOffsetThreshold;
    config.segmentationMinDurationOn() = segmentationMinDurationOn;
    config.segmentationMinDurationOff() = segmentationMinDurationOff;
    config.maxVBxIterations() = maxVBxIterations;
    config.convergenceTolerance() = convergenceTolerance;
    config.embeddingExportPath() = std::move(embeddingExportPath);
    return config;
}

std::int64_t OfflineDiarizerConfig::samplesPerWindow() const {
    // The fraction of a sample is dropped, not rounded: 0.0333 s at 16000 Hz is 532.8 and gives
    // 532.
    return truncated(segmentation.windowDurationSeconds * static_cast<double>(segmentation.sampleRate));
}

std::int64_t OfflineDiarizerConfig::samplesPerStep() const {
    // The ratio applies to the already truncated window, so both counts come from the same whole
    // number. The floor of 1 matters for tiny ratios: 0.0001 of a 1000-sample window is 0.1, which
    // truncates to 0, and a step of 0 would never advance.
    return std::max<std::int64_t>(1, truncated(segmentation.stepRatio * static_cast<double>(samplesPerWindow())));
}

// Checks run in a fixed order and the first failure throws, so a configuration with several bad
// settings reports one at a time. Floating-point conditions are written as the negation of the
// accepted range: every comparison with NaN is false, so NaN is refused, while a test such as
// threshold <= 0 would let it through.
void OfflineDiarizerConfig::validate() const {
    using E = OfflineDiarizationError;
    const auto& c = clustering;
    const auto& s = segmentation;
    if (!(c.threshold > 0 && c.threshold <= 2))
        throw E::invalidConfiguration("clustering.threshold must be within (0, 2], got " + text(c.threshold));
    if (!(c.warmStartFa > 0 && c.warmStartFb > 0))
        throw E::invalidConfiguration("clustering warm-start Fa/Fb must be positive (Fa=" + text(c.warmStartFa) +
                                      ", Fb=" + text(c.warmStartFb) + ")");
    if (!(s.windowDurationSeconds > 0))
        throw E::invalidConfiguration("segmentation.windowDurationSeconds must be positive, got " +
                                      text(s.windowDurationSeconds));
    if (!(s.sampleRate >= 1)) throw E::invalidConfiguration("sampleRate must be positive");
    // The window's sample count feeds integer sizes downstream: it must be a number that fits.
    const double windowSamples = s.windowDurationSeconds * static_cast<double>(s.sampleRate);
    // Tested on the double product, before truncation, because samplesPerWindow would turn NaN
    // into 0 and an oversized value into the 64-bit maximum. An infinite duration passes the
    // positive check above and is stopped here. The defaults give 10 * 16000 = 160000.
    if (!(std::isfinite(windowSamples) && windowSamples <= 2147483648.0))
        throw E::invalidConfiguration(
            "segmentation window must hold a finite number of samples up to 2^31 "
            "(windowDurationSeconds=" +
            text(s.windowDurationSeconds) + ", sampleRate=" + std::to_string(s.sampleRate) + ")");
    if (!(s.stepRatio > 0 && s.stepRatio <= 1))
        throw E::invalidConfiguration("segmentation.stepRatio must be within (0, 1], got " + text(s.stepRatio));
    // Batch sizes raise invalidBatchSize instead of invalidConfiguration, so a caller can tell the
    // two apart by case.
    if (!(s.batchSize >= 1 && s.batchSize <= 32))
        throw E::invalidBatchSize(
            "segmentation.batchSize must be within 1...32 (the segmentation model's batch range), got " +
            std::to_string(s.batchSize));
    // The two bounds are tested apart so that each has its own message.
    if (!(embedding.batchSize >= 1)) throw E::invalidBatchSize("embeddingBatchSize must be > 0");
    if (!(embedding.batchSize <= 32))
        throw E::invalidBatchSize("embeddingBatchSize must be <= 32 to fit PLDA batch limits");
    if (!(vbx.maxIterations >= 1))
        throw E::invalidConfiguration("maxVBxIterations must be > 0, got " + std::to_string(vbx.maxIterations));
    if (!(vbx.convergenceTolerance > 0)) throw E::invalidConfiguration("convergenceTolerance must be positive");
    // Zero is accepted for this and the other minimum durations, unlike the window duration, which
    // must be positive.
    if (!(embedding.minSegmentDurationSeconds >= 0))
        throw E::invalidConfiguration("embedding.minSegmentDuration must be >= 0");
    if (!(postProcessing.minGapDurationSeconds >= 0)) throw E::invalidConfiguration("minGapDuration must be >= 0");
    if (!(zeroVoteReembed.minDurationSeconds >= 0))
        throw E::invalidConfiguration("zeroVoteReembed.minDurationSeconds must be >= 0, got " +
                                      text(zeroVoteReembed.minDurationSeconds));
    if (!(s.minDurationOn >= 0)) throw E::invalidConfiguration("segmentation.minDurationOn must be >= 0");
    if (!(s.minDurationOff >= 0)) throw E::invalidConfiguration("segmentation.minDurationOff must be >= 0");
    if (!(s.speechOnsetThreshold >= 0 && s.speechOnsetThreshold <= 1))
        throw E::invalidConfiguration("speechOnsetThreshold must be within [0, 1], got " +
                                      text(s.speechOnsetThreshold));
    // Relies on the onset check just before, which has already refused a NaN or out-of-range upper
    // bound. Equal thresholds are accepted, as in the defaults of 0.5 and 0.5; an onset of 0.5
    // with an offset of 0.6 is refused.
    if (!(s.speechOffsetThreshold >= 0 && s.speechOffsetThreshold <= s.speechOnsetThreshold))
        throw E::invalidConfiguration("speechOffsetThreshold must be within [0, speechOnsetThreshold], got " +
                                      text(s.speechOffsetThreshold));
}

OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::optional<std::int64_t> min,
                                                          std::optional<std::int64_t> max) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.minSpeakers = min;
    copy.clustering.maxSpeakers = max;
    // An exact count left from an earlier call would otherwise stand beside the new range. An
    // empty min or max likewise clears the limit it replaces.
    copy.clustering.numSpeakers.reset();
    return copy;
}

// The mirror of the range overload: a configuration limited to 1 to 4 speakers, given exactly 2,
// ends with numSpeakers 2 and both limits empty.
OfflineDiarizerConfig OfflineDiarizerConfig::withSpeakers(std::int64_t exactly) const {
    OfflineDiarizerConfig copy = *this;
    copy.clustering.numSpeakers = exactly;
    copy.clustering.minSpeakers.reset();
    copy.clustering.maxSpeakers.reset();
    return copy;
}

}  // namespace vocalith
