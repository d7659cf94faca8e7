/*
 * Turns per-frame level estimates into one gain in dB and applies it to the samples. A target from
 * the speech level is capped by the noise level and, while that speech level is unreliable, by the
 * limiter envelope; gainDb_ then moves towards it by a bounded step. gainDb_ and the factor inside
 * gainApplier_ describe the same gain, so they must change together.
 */
#include "tevrin/agc2/AdaptiveDigitalGainController.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

// The envelope, raised by the gain, must stay below this level while the speech level is unsure.
constexpr float kLimiterThresholdDbfs = -1.0f;

float dbToFactor(float db) { return std::pow(10.0f, db / 20.0f); }

}  // namespace

AdaptiveDigitalGainController::AdaptiveDigitalGainController(const AdaptiveDigitalConfig& config,
                                                             int minSpeechRunFrames)
    : config_(config),
      minSpeechRunFrames_(minSpeechRunFrames),
      maxGainStepDb_(config.max_gain_change_db_per_second * kFrameDurationMs / 1000.0f),
      framesUntilIncrease_(minSpeechRunFrames),
      gainDb_(config.initial_gain_db),
      gainApplier_(false, dbToFactor(config.initial_gain_db)) {}

// With the default settings −30 dBFS gives −5 + 30 = 25 dB, anything under −55 dBFS gets 50 dB,
// and −5 dBFS or louder gets 0 dB.
float AdaptiveDigitalGainController::targetGainDb(float inputLevelDbfs) const {
    if (inputLevelDbfs < -(config_.headroom_db + config_.max_gain_db)) return config_.max_gain_db;
    if (inputLevelDbfs < -config_.headroom_db) return -config_.headroom_db - inputLevelDbfs;
    return 0.0f;
}

void AdaptiveDigitalGainController::process(const AdaptiveDigitalFrameInfo& info, ChannelViews channels) {
    float gain = targetGainDb(info.speech_level_dbfs + info.headroom_db);
    gain = std::min(gain, std::max(config_.max_output_noise_level_dbfs - info.noise_level_dbfs, 0.0f));
    if (!info.level_reliable && info.limiter_level_dbfs > kLimiterThresholdDbfs) {
        // The envelope already includes the current gain, so gainDb_ is taken out first: 1 dBFS at
        // 10 dB of gain was −9 dBFS, which leaves room for 8 dB.
        gain = std::min(gain, std::max(kLimiterThresholdDbfs - (info.limiter_level_dbfs - gainDb_), 0.0f));
    }

    bool firstConfidentSpeechFrame = false;
    if (info.speech_probability < kVadConfidenceThreshold) {
        framesUntilIncrease_ = minSpeechRunFrames_;
    } else if (framesUntilIncrease_ > 0) {
        --framesUntilIncrease_;
        firstConfidentSpeechFrame = framesUntilIncrease_ == 0;
    }
    const bool increaseAllowed = framesUntilIncrease_ == 0;

    const float decreaseLimit = maxGainStepDb_;
    // The frame that completes the run makes up for the steps held back: at 6 dB/s one step is
    // 0.06 dB, so a run of 12 frames allows 0.72 dB once.
    const float increaseLimit =
        firstConfidentSpeechFrame ? maxGainStepDb_ * static_cast<float>(minSpeechRunFrames_) : maxGainStepDb_;
    float change = gain - gainDb_;
    if (!increaseAllowed) change = std::min(change, 0.0f);
    change = std::max(std::min(change, increaseLimit), -decreaseLimit);
    if (change != 0.0f) gainApplier_.setGainFactor(dbToFactor(gainDb_ + change));
    gainApplier_.applyGain(channels);
    gainDb_ += change;
}

}  // namespace tevrin
