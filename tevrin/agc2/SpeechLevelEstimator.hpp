#pragma once

#include "tevrin/agc2/AdaptiveDigitalConfig.hpp"

#include <cstdint>

namespace tevrin {

// The speech level in dBFS: a leaky weighted mean of the RMS levels of speech frames. Frames are
// first accumulated tentatively; a speech run of at least `min_speech_run_frames` confirms them,
// a shorter run is rolled back, so that short bursts the detector mistook for speech are forgotten.
class SpeechLevelEstimator {
public:
    struct LevelAccumulator {
        float weighted_level_sum;
        float weight_sum;
        std::int32_t warmup_remaining_ms;
    };

    SpeechLevelEstimator(const AdaptiveDigitalConfig& config, int minSpeechRunFrames);

    void update(float rmsDbfs, float speechProbability);
    void reset();

    float levelDbfs() const { return levelDbfs_; }
    bool isConfident() const { return isConfident_; }
    float startLevelDbfs() const { return startLevelDbfs_; }

private:
    LevelAccumulator initialAccumulator() const;

    float startLevelDbfs_;
    int minSpeechRunFrames_;
    LevelAccumulator tentative_;
    LevelAccumulator confirmed_;
    float levelDbfs_;
    int speechRunLength_ = 0;
    bool isConfident_ = false;
};

}  // namespace tevrin
