/*
 * Derives a gain curve for the whole frame from the level envelope, then applies the same
 * per-sample gains to every channel, which preserves the balance between them. The 20 envelope
 * values give the gains at the sub-frame ends, and lastGain_ supplies the starting point, so the
 * gain stays continuous across frames.
 */
#include "tevrin/agc2/Limiter.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <cmath>
#include <cstddef>

namespace tevrin {

Limiter::Limiter(int sampleRateHz) : levelEstimator_(sampleRateHz) {}

void Limiter::process(ChannelViews channels) {
    constexpr std::size_t kSubFrames = FixedDigitalLevelEstimator::kSubFramesInFrame;
    const std::array<float, kSubFrames> envelope = levelEstimator_.computeLevel(channels);
    subframeGains_[0] = lastGain_;
    for (std::size_t k = 0; k < kSubFrames; ++k) subframeGains_[k + 1] = gainCurve_.lookUpGainToApply(envelope[k]);

    const std::size_t n = channels.empty() ? 0 : channels[0].size();
    check(n <= kMaxSamplesPerChannel, "limiter: more than 480 samples per channel");
    const std::size_t length = n / kSubFrames;

    std::size_t firstLinear = 0;
    if (subframeGains_[0] > subframeGains_[1]) {
        // A falling gain must bite at once: a steep power curve instead of a straight line.
        const float drop = subframeGains_[0] - subframeGains_[1];
        for (std::size_t j = 0; j < length; ++j) {
            const float x = 1.0f - static_cast<float>(j) / static_cast<float>(length);
            const float x2 = x * x;
            const float x4 = x2 * x2;
            // The eighth power starts at the old gain and falls fast: halfway through the
            // sub-frame only 1/256 of the drop remains.
            sampleGains_[j] = x4 * x4 * drop + subframeGains_[1];
        }
        // Sub-frame 0 is already filled by the curve, so the straight lines start at sub-frame 1.
        firstLinear = 1;
    }
    for (std::size_t k = firstLinear; k < kSubFrames; ++k) {
        const float s = subframeGains_[k];
        const float slope = (subframeGains_[k + 1] - s) / static_cast<float>(length);
        for (std::size_t j = 0; j < length; ++j) sampleGains_[k * length + j] = s + slope * static_cast<float>(j);
    }

    for (const std::span<float> channel : channels) {
        const std::size_t m = std::min(n, channel.size());
        // The clamp catches samples that still exceed the range while the gain is on its way down.
        for (std::size_t j = 0; j < m; ++j) channel[j] = std::clamp(channel[j] * sampleGains_[j], -32768.0f, 32767.0f);
    }
    lastGain_ = subframeGains_[kSubFrames];
}

}  // namespace tevrin
