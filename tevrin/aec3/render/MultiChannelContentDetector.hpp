#pragma once

#include <cstddef>
#include <span>
#include <vector>

namespace tevrin {

// Decides whether the render signal truly carries different content in its channels.
class MultiChannelContentDetector {
public:
    // A frame: per band, per render channel, the samples of one 10 ms frame.
    using Frame = std::vector<std::vector<std::span<const float>>>;

    MultiChannelContentDetector(bool detectStereoContent, std::size_t numRenderInputChannels, float detectionThreshold,
                                int stereoDetectionTimeoutThresholdSeconds, float stereoDetectionHysteresisSeconds);

    // True when the persistent decision changed.
    bool updateDetection(const Frame& frame, std::size_t numBands);

    bool isProperMultiChannelContentDetected() const { return persistentMultichannelContentDetected_; }
    bool isTemporaryMultiChannelContentDetected() const { return temporaryMultichannelContentDetected_; }

private:
    bool detectStereoContent_;
    float detectionThreshold_;
    bool timeoutEnabled_;
    std::size_t timeoutFrames_;
    std::size_t hysteresisFrames_;
    bool persistentMultichannelContentDetected_;
    bool temporaryMultichannelContentDetected_ = false;
    std::size_t framesSinceStereoDetectedLast_ = 0;
    std::size_t consecutiveFramesWithStereo_ = 0;
};

}  // namespace tevrin
