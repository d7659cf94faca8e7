/*
 * Scales the samples in place, with a constant factor when the gain is settled and a ramp when it
 * has changed. previousGain_ is where the ramp starts and gain_ where it leads; they are equal
 * again after each call, so one setGainFactor causes one ramp.
 */
#include "tevrin/agc2/GainApplier.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cstddef>

namespace tevrin {
namespace {

// Within one 16-bit step of unity the gain cannot change a rounded sample.
constexpr float kUnityLow = 1.0f - 1.0f / 32768.0f;
constexpr float kUnityHigh = 1.0f + 1.0f / 32768.0f;

}  // namespace

GainApplier::GainApplier(bool hardClip, float initialGainFactor)
    : previousGain_(initialGainFactor), gain_(initialGainFactor), hardClip_(hardClip) {}

void GainApplier::applyGain(ChannelViews channels) {
    const std::size_t n = channels.empty() ? 0 : channels[0].size();
    for (const std::span<float> channel : channels) check(channel.size() >= n, "gain applier: channel too short");
    // The reciprocal is recomputed only when the frame length changes, and an empty frame gets 0
    // instead of a division by zero.
    if (static_cast<int>(n) != frameLength_) {
        frameLength_ = static_cast<int>(n);
        inverseFrameLength_ = n > 0 ? 1.0f / static_cast<float>(n) : 0.0f;
    }
    if (previousGain_ == gain_) {
        if (gain_ < kUnityLow || gain_ > kUnityHigh) {
            for (const std::span<float> channel : channels) {
                for (std::size_t j = 0; j < n; ++j) channel[j] *= gain_;
            }
        }
    } else {
        const float step = (gain_ - previousGain_) * inverseFrameLength_;
        for (const std::span<float> channel : channels) {
            for (std::size_t j = 0; j < n; ++j) {
                // From 1 to 2 over four samples the factors are 1, 1.25, 1.5 and 1.75; the next
                // frame starts at exactly 2.
                channel[j] *= previousGain_ + static_cast<float>(j) * step;
            }
        }
    }
    previousGain_ = gain_;
    if (hardClip_) {
        for (const std::span<float> channel : channels) {
            for (std::size_t j = 0; j < n; ++j) channel[j] = std::clamp(channel[j], -32768.0f, 32767.0f);
        }
    }
}

}  // namespace tevrin
