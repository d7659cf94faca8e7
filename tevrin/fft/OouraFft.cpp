#include "tevrin/fft/OouraFft.hpp"

#include <array>
#include <cstdint>

#include "tevrin/fft/OouraStages.hpp"

namespace tevrin {
namespace {

// The tables of Fft4g(128): the complex-pass twiddles in bit-reversed order, then the split
// weights (a test checks them against the construction).
constexpr std::array<float, 64> kTables = {
    // complex-pass twiddles
    1.0f, 0.0f, 0.707106769f, 0.707106769f,
    0.923879504f, 0.382683456f, 0.382683456f, 0.923879504f,
    0.980785251f, 0.195090324f, 0.555570245f, 0.831469595f,
    0.831469595f, 0.555570245f, 0.195090324f, 0.980785251f,
    0.99518472f, 0.0980171412f, 0.634393334f, 0.773010433f,
    0.881921232f, 0.471396744f, 0.290284693f, 0.956940353f,
    0.956940353f, 0.290284693f, 0.471396744f, 0.881921232f,
    0.773010433f, 0.634393334f, 0.0980171412f, 0.99518472f,
    // split weights
    0.707106769f, 0.499397725f, 0.49759236f, 0.494588256f,
    0.490392625f, 0.485015631f, 0.478470176f, 0.470772028f,
    0.461939752f, 0.451994658f, 0.440960616f, 0.4288643f,
    0.415734798f, 0.401603758f, 0.386505216f, 0.37047556f,
    0.353553385f, 0.335779488f, 0.317196667f, 0.297849655f,
    0.277785122f, 0.257051378f, 0.235698372f, 0.213777542f,
    0.191341728f, 0.168444932f, 0.145142347f, 0.121490099f,
    0.0975451618f, 0.0733652338f, 0.0490085706f, 0.024533838f,
};

// Bit reversal of the 64 complex values: float offsets swapped two by two.
constexpr std::array<std::uint32_t, 56> kSwaps = {
    2, 64, 4, 32, 6, 96, 8, 16, 10, 80, 12, 48, 14, 112, 18, 72,
    20, 40, 22, 104, 26, 88, 28, 56, 30, 120, 34, 68, 38, 100, 42, 84,
    44, 52, 46, 116, 50, 76, 54, 108, 58, 92, 62, 124, 70, 98, 74, 82,
    78, 114, 86, 106, 94, 122, 110, 118,
};

constexpr std::size_t kN = OouraFft::kLength;

}  // namespace

void OouraFft::forward(std::span<float, kLength> a) {
    float* p = a.data();
    ooura::bitReverse(p, kSwaps);
    ooura::complexTransform<false>(p, kN, kTables.data());
    ooura::splitForward(p, kN, kN / 4, kTables.data() + kN / 4);
    const float difference = p[0] - p[1];
    p[0] += p[1];
    p[1] = difference;
}

void OouraFft::inverse(std::span<float, kLength> a) {
    float* p = a.data();
    p[1] = 0.5f * (p[0] - p[1]);
    p[0] -= p[1];
    ooura::splitBackward(p, kN, kN / 4, kTables.data() + kN / 4);
    ooura::bitReverse(p, kSwaps);
    ooura::complexTransform<true>(p, kN, kTables.data());
}

}  // namespace tevrin
