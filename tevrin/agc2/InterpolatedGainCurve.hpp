#pragma once

#include <array>

namespace tevrin {

// The limiter's gain as a function of the envelope level (16-bit scale): unity up to −0.75 dBFS,
// a piecewise-linear knee and limiter region up to +1 dBFS, then exactly full scale / level.
class InterpolatedGainCurve {
public:
    static constexpr int kNumKnots = 32;
    static constexpr float kMaxInputLevelLinear = 36766.3008f;

    static const std::array<float, kNumKnots>& knots();

    float lookUpGainToApply(float inputLevel) const;
};

}  // namespace tevrin
