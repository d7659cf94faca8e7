#pragma once

#include <span>

namespace tevrin {

// A voice activity detector of one channel at its own sample rate, 10 ms frames.
class MonoVad {
public:
    virtual ~MonoVad() = default;
    virtual int sampleRateHz() const = 0;
    virtual void reset() = 0;
    // A frame of sampleRateHz() / 100 samples in, a speech probability in [0, 1] out.
    virtual float analyze(std::span<const float> frame) = 0;
};

}  // namespace tevrin
