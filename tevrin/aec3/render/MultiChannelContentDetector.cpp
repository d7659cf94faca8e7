/*
 * Compares the first two render channels sample by sample and turns the per-frame result into a
 * lasting decision. Two opposing frame counters drive it: a run of differing frames sets the
 * decision, and a long run without them clears it if a timeout is enabled. Each updateDetection
 * call counts as 1/100 second, so callers must pass every frame exactly once.
 */
#include "tevrin/aec3/render/MultiChannelContentDetector.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace {

constexpr int kFramesPerSecond = 100;

bool hasStereoContent(const MultiChannelContentDetector::Frame& frame, std::size_t numBands, float threshold) {
    const std::size_t bands = std::min(numBands, frame.size());
    for (std::size_t band = 0; band < bands; ++band) {
        if (frame[band].size() < 2) continue;
        const auto left = frame[band][0];
        const auto right = frame[band][1];
        const std::size_t n = std::min(left.size(), right.size());
        for (std::size_t i = 0; i < n; ++i) {
            if (std::fabs(left[i] - right[i]) > threshold) return true;
        }
    }
    return false;
}

// The integer part of seconds x 100; values outside the countable range saturate.
std::size_t hysteresisFrames(float seconds) {
    const float frames = seconds * kFramesPerSecond;
    // The negated test also sends NaN to 0, and the cap below avoids converting a float too large
    // for the integer type, which is undefined behaviour.
    if (!(frames > 0.f)) return 0;
    if (frames >= 1.0e18f) return static_cast<std::size_t>(1.0e18f);
    return static_cast<std::size_t>(frames);
}

}  // namespace

// With detection off, the decision is settled here from the channel count alone, because
// updateDetection then returns before changing anything. A timeout of 0 or less disables expiry.
MultiChannelContentDetector::MultiChannelContentDetector(bool detectStereoContent, std::size_t numRenderInputChannels,
                                                         float detectionThreshold,
                                                         int stereoDetectionTimeoutThresholdSeconds,
                                                         float stereoDetectionHysteresisSeconds)
    : detectStereoContent_(detectStereoContent),
      detectionThreshold_(detectionThreshold),
      timeoutEnabled_(stereoDetectionTimeoutThresholdSeconds > 0),
      timeoutFrames_(
          timeoutEnabled_ ? static_cast<std::size_t>(stereoDetectionTimeoutThresholdSeconds) * kFramesPerSecond : 0),
      hysteresisFrames_(hysteresisFrames(stereoDetectionHysteresisSeconds)),
      persistentMultichannelContentDetected_(!detectStereoContent && numRenderInputChannels > 1) {}

bool MultiChannelContentDetector::updateDetection(const Frame& frame, std::size_t numBands) {
    if (!detectStereoContent_) return false;

    const bool previous = persistentMultichannelContentDetected_;
    const bool stereoFrame = hasStereoContent(frame, numBands, detectionThreshold_);
    if (stereoFrame) {
        framesSinceStereoDetectedLast_ = 0;
        ++consecutiveFramesWithStereo_;
    } else {
        ++framesSinceStereoDetectedLast_;
        consecutiveFramesWithStereo_ = 0;
    }

    // The comparison is strict: a hysteresis of 0.5 s gives 50 frames, so the 51st differing frame
    // in a row sets the decision. With 0 a single one is enough.
    if (consecutiveFramesWithStereo_ > hysteresisFrames_) persistentMultichannelContentDetected_ = true;
    if (timeoutEnabled_ && framesSinceStereoDetectedLast_ >= timeoutFrames_) {
        persistentMultichannelContentDetected_ = false;
    }
    temporaryMultichannelContentDetected_ = stereoFrame && !persistentMultichannelContentDetected_;
    return previous != persistentMultichannelContentDetected_;
}

}  // namespace tevrin
