/*
 * Estimates the speech level as a ratio of two running sums, the levels weighted by speech
 * probability and the weights themselves. update() adds speech frames to the tentative sums, and a
 * frame below the threshold hands them to endSpeechRun() with the confirmed copy. The published
 * level moves only in runs that have reached the minimum length.
 */
#include "tevrin/agc2/SpeechLevelEstimator.hpp"

#include "tevrin/agc2/Agc2Common.hpp"

#include <algorithm>

namespace tevrin {
namespace {

constexpr std::int32_t kWarmupMs = 400;
constexpr float kLeak = 0.9975f;

}  // namespace

SpeechLevelEstimator::SpeechLevelEstimator(const AdaptiveDigitalConfig& config, int minSpeechRunFrames)
    : startLevelDbfs_(std::clamp(-20.0f - config.initial_gain_db - config.headroom_db, -90.0f, 30.0f)),
      minSpeechRunFrames_(minSpeechRunFrames),
      tentative_(initialAccumulator()),
      confirmed_(initialAccumulator()),
      levelDbfs_(startLevelDbfs_) {}

SpeechLevelEstimator::LevelAccumulator SpeechLevelEstimator::initialAccumulator() const {
    // A weight of 1 makes the start level count like one frame of certain speech: from −40, a
    // first frame at −30 with probability 1 gives −35.
    return {startLevelDbfs_, 1.0f, kWarmupMs};
}

void SpeechLevelEstimator::update(float rmsDbfs, float speechProbability) {
    if (speechProbability < kVadConfidenceThreshold) {
        endSpeechRun(speechRunLength_, minSpeechRunFrames_, tentative_, confirmed_);
    } else {
        ++speechRunLength_;
        float leak = kLeak;
        // The test for exactly 0 needs the warm-up to be a multiple of the frame duration. Without
        // leak, all warm-up frames count alike; afterwards the weight sum is bounded near 1 / (1 −
        // 0.9975) = 400.
        if (tentative_.warmup_remaining_ms != 0) {
            tentative_.warmup_remaining_ms -= kFrameDurationMs;
            leak = 1.0f;
        }
        tentative_.weighted_level_sum = tentative_.weighted_level_sum * leak + rmsDbfs * speechProbability;
        tentative_.weight_sum = tentative_.weight_sum * leak + speechProbability;
        if (speechRunLength_ >= minSpeechRunFrames_) {
            levelDbfs_ = std::clamp(tentative_.weighted_level_sum / tentative_.weight_sum, -90.0f, 30.0f);
        }
    }
    if (minSpeechRunFrames_ == 1) {
        isConfident_ = tentative_.warmup_remaining_ms == 0;
    } else {
        // Within a run, the tentative warm-up counts only once the run is long enough to be
        // confirmed.
        isConfident_ = confirmed_.warmup_remaining_ms == 0 ||
                       (speechRunLength_ >= minSpeechRunFrames_ && tentative_.warmup_remaining_ms == 0);
    }
}

void SpeechLevelEstimator::reset() {
    tentative_ = initialAccumulator();
    confirmed_ = initialAccumulator();
    levelDbfs_ = startLevelDbfs_;
    isConfident_ = false;
    speechRunLength_ = 0;
}

}  // namespace tevrin
