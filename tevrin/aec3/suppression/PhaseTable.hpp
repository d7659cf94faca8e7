#pragma once

#include <array>

namespace tevrin {

// sqrt(2) * sin(2 pi i / 32): the comfort noise's 32 phases; entry (i + 8) mod 32 is the matching cosine.
inline constexpr std::array<float, 32> kComfortNoisePhases = {
    0.0000000f,  0.2758994f,  0.5411961f,  0.7856950f,  1.0000000f,  1.1758755f,  1.3065630f,  1.3870398f,
    1.4142135f,  1.3870398f,  1.3065630f,  1.1758755f,  1.0000000f,  0.7856950f,  0.5411961f,  0.2758994f,
    0.0000000f,  -0.2758994f, -0.5411961f, -0.7856950f, -1.0000000f, -1.1758755f, -1.3065630f, -1.3870398f,
    -1.4142135f, -1.3870398f, -1.3065630f, -1.1758755f, -1.0000000f, -0.7856950f, -0.5411961f, -0.2758994f};

}  // namespace tevrin
