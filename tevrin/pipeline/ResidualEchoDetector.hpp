#pragma once

#include <array>
#include <cstddef>
#include <cstdint>
#include <span>

namespace tevrin {

namespace echo_detector {

// Fixed-capacity ring of floats; a push into a full ring overwrites the oldest value.
class CircularBuffer {
public:
    static constexpr std::size_t kCapacity = 30;

    void push(float value);
    // The oldest value; call only when not empty.
    float pop();
    void clear();
    std::size_t size() const { return size_; }
    bool empty() const { return size_ == 0; }

private:
    std::array<float, kCapacity> values_{};
    std::size_t nextInsertionIndex_ = 0;
    std::size_t size_ = 0;
};

// Exponentially smoothed mean and variance of frame powers.
struct PowerMeanVariance {
    float mean = 0.0f;
    float variance = 0.0f;
    void update(float value);
    float stdDeviation() const;
};

// A maximum that holds for a window of updates and then decays by 1 % per update.
struct DecayingMax {
    static constexpr std::size_t kWindow = 1000;
    std::size_t counter = 0;
    float value = 0.0f;
    void update(float x);
};

struct NormalizedCovarianceEstimator {
    float normalizedCorrelation = 0.0f;
    float covariance = 0.0f;
};

}  // namespace echo_detector

// How likely the processed capture signal still holds echo of the render signal: for every
// render delay of 0..649 frames, the normalised covariance between the capture frame power and
// the delayed render frame power; the largest, scaled by a reliability that grows with every
// capture frame. Render powers wait in a 30-frame ring until a capture frame consumes one.
class ResidualEchoDetector {
public:
    static constexpr std::size_t kLookbackFrames = 650;
    static constexpr int kMaxWarnings = 5;

    ResidualEchoDetector() = default;

    // Back to the initial state, except the render backlog count, the warning count and the
    // first-capture flag.
    void initialize();
    void analyzeRenderAudio(std::span<const float> render);
    void analyzeCaptureAudio(std::span<const float> capture);

    float echoLikelihood() const { return echoLikelihood_; }
    float echoLikelihoodRecentMax() const { return likelihoodRecentMax_.value; }
    float reliability() const { return reliability_; }
    // Internal-state warnings raised so far (a likelihood above 1.1); at most five per detector.
    int warningsLogged() const { return warningsLogged_; }
    std::size_t pendingRenderFrames() const { return renderBuffer_.size(); }

private:
    echo_detector::CircularBuffer renderBuffer_;
    std::size_t renderFramesSinceEmpty_ = 0;
    std::array<float, kLookbackFrames> renderPowerHistory_{};
    std::array<float, kLookbackFrames> renderMeanHistory_{};
    std::array<float, kLookbackFrames> renderStdDevHistory_{};
    std::array<echo_detector::NormalizedCovarianceEstimator, kLookbackFrames> delayCovariances_{};
    std::size_t historyIndex_ = 0;
    echo_detector::PowerMeanVariance renderPowerStats_;
    echo_detector::PowerMeanVariance capturePowerStats_;
    echo_detector::DecayingMax likelihoodRecentMax_;
    float echoLikelihood_ = 0.0f;
    float reliability_ = 0.0f;
    int warningsLogged_ = 0;
    bool awaitingFirstCapture_ = true;
};

}  // namespace tevrin
