#pragma once

#include <cstddef>
#include <span>

namespace tevrin {

// The fixed 128-point real transform of the echo canceller's blocks: the same packed layout,
// sign convention and (absent) scaling as Fft4g(128), with constant tables. In place, no
// allocation, no failure.
class OouraFft {
public:
    static constexpr std::size_t kLength = 128;

    static void forward(std::span<float, kLength> a);
    // inverse(forward(x)) = 64·x.
    static void inverse(std::span<float, kLength> a);
};

}  // namespace tevrin
