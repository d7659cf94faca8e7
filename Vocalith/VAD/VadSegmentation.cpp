/*
 * Checks the segmentation settings, derives the onset and offset thresholds from them and turns
 * times in seconds into sample positions. The constructor with arguments validates at once, while
 * fields assigned later are checked only when validate() is called again. Both threshold methods
 * look at the optional negativeThreshold first: when set it fixes both thresholds, and otherwise
 * both start from the threshold passed in. Segments get their sample positions through
 * vadSampleCount, so they share its rounding and limits.
 */
#include "Vocalith/VAD/VadSegmentation.hpp"

#include <algorithm>
#include <cmath>
#include <stdexcept>
#include <string>

namespace vocalith {
namespace {

void require(bool inRange, const char* field) {
    if (!inRange) throw std::invalid_argument(std::string("VadSegmentationConfig: ") + field + " is out of range");
}

bool nonNegative(double value) { return value >= 0; }  // false for NaN
bool unit(float value) { return value >= 0 && value <= 1; }

constexpr double kSampleLimit = 1099511627776.0;  // 2^40

}  // namespace

VadSegmentationConfig::VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration,
                                             double maxSpeechDuration, double speechPadding,
                                             float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                                             float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                                             bool useMaxPossibleSilenceAtMaxSpeech)
    : minSpeechDuration(minSpeechDuration),
      minSilenceDuration(minSilenceDuration),
      maxSpeechDuration(maxSpeechDuration),
      speechPadding(speechPadding),
      silenceThresholdForSplit(silenceThresholdForSplit),
      negativeThreshold(negativeThreshold),
      negativeThresholdOffset(negativeThresholdOffset),
      minSilenceAtMaxSpeech(minSilenceAtMaxSpeech),
      useMaxPossibleSilenceAtMaxSpeech(useMaxPossibleSilenceAtMaxSpeech) {
    validate();
}

void VadSegmentationConfig::validate() const {
    require(nonNegative(minSpeechDuration), "minSpeechDuration");
    require(nonNegative(minSilenceDuration), "minSilenceDuration");
    // NaN compares false here as well and is refused, while infinity passes.
    require(maxSpeechDuration > 0, "maxSpeechDuration");
    require(nonNegative(speechPadding), "speechPadding");
    require(unit(silenceThresholdForSplit), "silenceThresholdForSplit");
    require(!negativeThreshold || unit(*negativeThreshold), "negativeThreshold");
    require(negativeThresholdOffset >= 0, "negativeThresholdOffset");
    require(nonNegative(minSilenceAtMaxSpeech), "minSilenceAtMaxSpeech");
}

float VadSegmentationConfig::effectiveNegativeThreshold(float baseThreshold) const {
    if (negativeThreshold) return *negativeThreshold;
    const float offset = baseThreshold - negativeThresholdOffset;
    // With an offset of 0.15, a base of 0.85 gives 0.70, while a base of 0.1 gives -0.05 and is
    // raised to 0.01.
    return offset <= 0.01f ? 0.01f : offset;
}

float VadSegmentationConfig::onsetThreshold(float defaultThreshold) const {
    if (!negativeThreshold) return defaultThreshold;
    // A negative threshold of 0.3 with an offset of 0.15 gives 0.45; 0.95 would give 1.10, which
    // no probability can reach, so the sum stops at 1.
    return std::min(*negativeThreshold + negativeThresholdOffset, 1.0f);
}

int64_t vadSampleCount(double seconds, int sampleRate) {
    const double samples = seconds * static_cast<double>(sampleRate);
    // Infinity times a rate of 0 is NaN. std::clamp would hand NaN on, and casting it to an
    // integer is undefined, so it has to leave first.
    if (std::isnan(samples)) return 0;
    // The clamp must come before the cast, since a double outside the int64_t range has no defined
    // conversion.
    return static_cast<int64_t>(std::clamp(samples, -kSampleLimit, kSampleLimit));
}

int64_t VadSegment::startSample(int sampleRate) const { return vadSampleCount(startTime, sampleRate); }
int64_t VadSegment::endSample(int sampleRate) const { return vadSampleCount(endTime, sampleRate); }

}  // namespace vocalith
