/*
 * Scales a frame in place, either by a constant gain or by a ramp whose end becomes the start of
 * the next frame's ramp. A frame whose old and new gains are both exactly 1 is left untouched, so
 * it is not clamped either.
 */
#include "tevrin/pipeline/AudioSamplesScaler.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/pipeline/AudioBuffer.hpp"

#include <algorithm>
#include <cmath>
#include <limits>
#include <span>

namespace tevrin {

AudioSamplesScaler::AudioSamplesScaler(float initialGain) : previousGain_(initialGain), targetGain_(initialGain) {}

void AudioSamplesScaler::process(AudioBuffer& audio) {
    const std::size_t n = audio.numFrames();
    check(n <= static_cast<std::size_t>(std::numeric_limits<std::int32_t>::max()), "frame too long");
    if (static_cast<std::int32_t>(n) != samplesPerChannel_) {
        samplesPerChannel_ = static_cast<std::int32_t>(n);
        oneBySamplesPerChannel_ = 1.0f / static_cast<float>(n);
    }
    if (targetGain_ == 1.0f && targetGain_ == previousGain_) return;

    const std::size_t channels = audio.numChannels();
    if (targetGain_ == previousGain_) {
        for (std::size_t c = 0; c < channels; ++c) {
            for (float& v : audio.channel(c)) v *= targetGain_;
        }
    } else {
        // The first sample already gets one step and the last the full target: from 1 to 2 over
        // 160 samples the step is 0.00625 and the gains run from 1.00625 to 2.
        const float step = (targetGain_ - previousGain_) * oneBySamplesPerChannel_;
        for (std::size_t c = 0; c < channels; ++c) {
            // Restarting from the old gain gives all channels the same ramp.
            float g = previousGain_;
            for (float& v : audio.channel(c)) {
                g += step;
                // fmin/fmax ignore a NaN operand, as the limits must.
                g = step > 0.0f ? std::fmin(g, targetGain_) : std::fmax(g, targetGain_);
                v *= g;
            }
        }
    }
    previousGain_ = targetGain_;
    for (std::size_t c = 0; c < channels; ++c) {
        for (float& v : audio.channel(c)) v = std::clamp(v, -32768.0f, 32767.0f);
    }
}

}  // namespace tevrin
