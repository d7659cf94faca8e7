#include "Vocalith/TTS/Chatterbox/Pipeline/SplitMix64Draws.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstdint>

namespace vocalith {
namespace {

// ln of the smallest first uniform: keeps a draw of exactly 0 finite.
constexpr double gaussianUnitFloor = 1e-12;
constexpr double twoPi = 6.283185307179586;
// One unit in the last place below the single-precision value nearest to π (0x40490FDB): the
// engines' phases were computed with this value.
const float phasePi = std::bit_cast<float>(std::uint32_t{0x40490FDA});

}  // namespace

double nextUnit(SplitMix64& generator) { return static_cast<double>(generator.next() >> 11) * 0x1.0p-53; }

float nextUnitFloat(SplitMix64& generator) { return static_cast<float>(nextUnit(generator)); }

double nextGaussian(SplitMix64& generator) {
    const double u1 = nextUnit(generator);
    const double u2 = nextUnit(generator);
    return std::sqrt(-2.0 * std::log(std::max(u1, gaussianUnitFloor))) * std::cos(twoPi * u2);
}

float nextPhase(SplitMix64& generator) {
    const float u = nextUnitFloat(generator);
    const float scaled = (u + u) * phasePi;
    return scaled - phasePi;
}

}  // namespace vocalith
