/*
 * Reduces all channels to one shared envelope in three passes: the peak of each sub-frame, a
 * one-step look-ahead, then decay smoothing. envelopeState_ carries the smoothed value into the
 * next frame, so frames must arrive in order.
 */
#include "tevrin/agc2/FixedDigitalLevelEstimator.hpp"

#include "tevrin/base/Check.hpp"

#include <cmath>
#include <cstddef>

namespace tevrin {
namespace {

// One minus kDecayFilterConstant, which makes the falling envelope a weighted average; change both
// together.
constexpr float kDecayComplement = 0.00287407637f;

}  // namespace

FixedDigitalLevelEstimator::FixedDigitalLevelEstimator(int sampleRateHz)
    : subframeLength_(sampleRateHz / 100 / kSubFramesInFrame) {}

std::array<float, FixedDigitalLevelEstimator::kSubFramesInFrame> FixedDigitalLevelEstimator::computeLevel(
    ChannelViews channels) {
    std::array<float, kSubFramesInFrame> envelope{};
    const auto length = static_cast<std::size_t>(subframeLength_);
    for (const std::span<float> channel : channels) {
        check(channel.size() >= kSubFramesInFrame * length, "level estimator: channel shorter than 20 sub-frames");
        for (std::size_t k = 0; k < kSubFramesInFrame; ++k) {
            for (std::size_t j = k * length; j < (k + 1) * length; ++j) {
                const float a = std::fabs(channel[j]);
                if (a > envelope[k]) envelope[k] = a;  // NaN never wins
            }
        }
    }
    // Compare with the next sub-frame's own peak, before it is raised by its successor.
    for (std::size_t k = 0; k + 1 < kSubFramesInFrame; ++k) {
        // Running forwards spreads a peak back by one sub-frame only: 1, 2, 5 becomes 2, 5, 5. The
        // last sub-frame has no successor to look at.
        if (envelope[k] < envelope[k + 1]) envelope[k] = envelope[k + 1];
    }
    for (float& e : envelope) {
        if (!(e > envelopeState_)) e = e * kDecayComplement + envelopeState_ * kDecayFilterConstant;
        envelopeState_ = e;
    }
    return envelope;
}

}  // namespace tevrin
