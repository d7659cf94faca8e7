#pragma once
// Settings of speech segmentation and of the streaming detector, and the segments they give.
#include <cstdint>
#include <optional>

namespace vocalith {

// Fields may be assigned freely; the initialiser refuses values outside the ranges below
// (std::invalid_argument naming the field; NaN is outside every range).
struct VadSegmentationConfig {
    double minSpeechDuration = 0.15;               // s, ≥ 0: shorter speech is dropped
    double minSilenceDuration = 0.75;              // s, ≥ 0: silence that ends speech
    double maxSpeechDuration = 14.0;               // s, > 0, may be infinite: longer speech is split
    double speechPadding = 0.1;                    // s, ≥ 0: added on both sides of each segment
    float silenceThresholdForSplit = 0.3f;         // 0…1: a candidate at or below it is a preferred split
    std::optional<float> negativeThreshold;        // 0…1: the offset threshold; also fixes the onset
    float negativeThresholdOffset = 0.15f;         // ≥ 0: onset minus offset
    double minSilenceAtMaxSpeech = 0.098;          // s, ≥ 0: shorter silences are no split candidates
    bool useMaxPossibleSilenceAtMaxSpeech = true;  // without a preferred split: longest, else latest

    VadSegmentationConfig() = default;
    VadSegmentationConfig(double minSpeechDuration, double minSilenceDuration, double maxSpeechDuration,
                          double speechPadding, float silenceThresholdForSplit, std::optional<float> negativeThreshold,
                          float negativeThresholdOffset, double minSilenceAtMaxSpeech,
                          bool useMaxPossibleSilenceAtMaxSpeech);

    static VadSegmentationConfig defaults() { return {}; }

    // Throws std::invalid_argument naming the first field outside its range.
    void validate() const;

    // The offset threshold for an onset threshold: negativeThreshold when set, else
    // base − negativeThresholdOffset raised to 0.01.
    float effectiveNegativeThreshold(float baseThreshold) const;
    // Onset and offset thresholds given the detector's default threshold.
    float onsetThreshold(float defaultThreshold) const;
};

struct VadSegment {
    double startTime = 0;  // s
    double endTime = 0;    // s

    double duration() const { return endTime - startTime; }
    // Integer parts of seconds × rate (saturating far beyond any recording).
    int64_t startSample(int sampleRate) const;
    int64_t endSample(int sampleRate) const;
    int64_t sampleCount(int sampleRate) const { return endSample(sampleRate) - startSample(sampleRate); }
    bool operator==(const VadSegment&) const = default;
};

struct CandidateSilence {
    int64_t start = 0;     // sample
    int64_t duration = 0;  // samples
    float minProbability = 0;
};

// The integer part of seconds × 16,000, saturated to ±2^40 samples (about two years) so that the
// detectors' sums cannot overflow; NaN gives 0.
int64_t vadSampleCount(double seconds, int sampleRate = 16000);

}  // namespace vocalith
