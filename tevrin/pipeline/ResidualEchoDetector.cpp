/*
 * Estimates residual echo from frame powers, not samples. Each render frame leaves its mean power
 * in a short ring, and a capture frame takes the oldest one out, so the streams are paired by call
 * order. The pair updates running statistics and a 650-slot history, from which one covariance per
 * delay is refreshed; the largest, weighted by reliability, becomes the likelihood. Both analyze
 * methods change the ring without a lock, so their calls must not overlap.
 */
#include "tevrin/pipeline/ResidualEchoDetector.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {
namespace echo_detector {

void CircularBuffer::push(float value) {
    values_[nextInsertionIndex_] = value;
    nextInsertionIndex_ = (nextInsertionIndex_ + 1) % kCapacity;
    size_ = std::min(size_ + 1, kCapacity);
}

float CircularBuffer::pop() {
    // Adding the capacity first keeps the unsigned subtraction from wrapping: with the next
    // insertion at 2 and five values held, the oldest sits at (30 + 2 - 5) % 30 = 27.
    const float value = values_[(kCapacity + nextInsertionIndex_ - size_) % kCapacity];
    --size_;
    return value;
}

void CircularBuffer::clear() { *this = CircularBuffer(); }

void PowerMeanVariance::update(float value) {
    mean = value * 0.001f + mean * 0.999f;
    variance = variance * 0.999f + (value - mean) * ((value - mean) * 0.001f);
}

float PowerMeanVariance::stdDeviation() const { return std::sqrt(variance); }

void DecayingMax::update(float x) {
    if (counter >= kWindow - 1) {
        value *= 0.99f;
    } else {
        ++counter;
    }
    if (x > value) {
        value = x;
        counter = 0;
    }
}

}  // namespace echo_detector

namespace {

float power(std::span<const float> samples) {
    if (samples.empty()) return 0.0f;
    float sum = 0.0f;
    for (const float v : samples) sum += v * v;
    return sum / static_cast<float>(samples.size());
}

}  // namespace

void ResidualEchoDetector::initialize() {
    const std::size_t sinceEmpty = renderFramesSinceEmpty_;
    const int warnings = warningsLogged_;
    // Kept so that a reset in mid-stream does not make the next capture frame drop the render
    // backlog again.
    const bool awaiting = awaitingFirstCapture_;
    *this = ResidualEchoDetector();
    renderFramesSinceEmpty_ = sinceEmpty;
    warningsLogged_ = warnings;
    awaitingFirstCapture_ = awaiting;
}

void ResidualEchoDetector::analyzeRenderAudio(std::span<const float> render) {
    if (renderBuffer_.empty()) {
        renderFramesSinceEmpty_ = 1;
    } else if (renderFramesSinceEmpty_ >= echo_detector::CircularBuffer::kCapacity) {
        // Bounds a render side running ahead: one extra power is dropped every 30 frames.
        renderBuffer_.pop();
        renderFramesSinceEmpty_ = 1;
    } else {
        ++renderFramesSinceEmpty_;
    }
    renderBuffer_.push(power(render));
}

void ResidualEchoDetector::analyzeCaptureAudio(std::span<const float> capture) {
    if (awaitingFirstCapture_) {
        // Powers queued before capture started have no matching capture frame; keeping them would
        // shift the later pairing by the backlog.
        renderBuffer_.clear();
        awaitingFirstCapture_ = false;
        return;
    }
    if (renderBuffer_.empty()) return;

    const float renderPower = renderBuffer_.pop();
    renderPowerStats_.update(renderPower);
    renderPowerHistory_[historyIndex_] = renderPower;
    renderMeanHistory_[historyIndex_] = renderPowerStats_.mean;
    renderStdDevHistory_[historyIndex_] = renderPowerStats_.stdDeviation();

    const float capturePower = power(capture);
    echoLikelihood_ = 0.0f;
    capturePowerStats_.update(capturePower);
    const float captureStdDev = capturePowerStats_.stdDeviation();
    const float captureTerm = (capturePower - capturePowerStats_.mean) * 0.001f;

    float largest = 0.0f;
    std::size_t slot = historyIndex_;
    // Walks backwards from the newest slot, so delay 0 is the render power just taken; with
    // historyIndex_ at 2, delay 3 wraps to slot 649. Negative correlations never exceed the
    // starting zero.
    for (std::size_t delay = 0; delay < kLookbackFrames; ++delay) {
        auto& estimator = delayCovariances_[delay];
        estimator.covariance =
            captureTerm * (renderPowerHistory_[slot] - renderMeanHistory_[slot]) + estimator.covariance * 0.999f;
        // The small constant avoids a division by zero while a deviation is zero, as in slots not
        // yet written.
        estimator.normalizedCorrelation = estimator.covariance / (captureStdDev * renderStdDevHistory_[slot] + 0.0001f);
        if (estimator.normalizedCorrelation > largest) {
            largest = estimator.normalizedCorrelation;
            echoLikelihood_ = largest;
        }
        slot = slot == 0 ? kLookbackFrames - 1 : slot - 1;
    }

    // The engine's diagnostics go to a logging facade without a sink; only the count is kept.
    if (largest > 1.1f && warningsLogged_ < kMaxWarnings) ++warningsLogged_;

    // Follows 1 - 0.999^n, about 0.63 after 1000 counted frames, so early correlations weigh
    // little: 0.9 after ten frames yields about 0.009.
    reliability_ = reliability_ * 0.999f + 0.001f;
    echoLikelihood_ = std::min(largest * reliability_, 1.0f);
    likelihoodRecentMax_.update(echoLikelihood_);
    historyIndex_ = historyIndex_ == kLookbackFrames - 1 ? 0 : historyIndex_ + 1;
}

}  // namespace tevrin
