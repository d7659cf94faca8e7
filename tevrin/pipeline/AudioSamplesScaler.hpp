#pragma once

#include <cstdint>

namespace tevrin {

class AudioBuffer;

// Applies a gain to every full-band sample, ramping linearly within one frame from the previous
// frame's gain to the target, then saturates to the 16-bit range.
class AudioSamplesScaler {
public:
    explicit AudioSamplesScaler(float initialGain);

    // The owner sets the gain to reach between frames.
    void setGain(float gain) { targetGain_ = gain; }
    float targetGain() const { return targetGain_; }
    float previousGain() const { return previousGain_; }

    void process(AudioBuffer& audio);

private:
    float previousGain_;
    float targetGain_;
    std::int32_t samplesPerChannel_ = -1;
    float oneBySamplesPerChannel_ = -1.0f;
};

}  // namespace tevrin
