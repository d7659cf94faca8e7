#pragma once
// Seeded Gaussian pairs for the compact engines' latents: SplitMix64 uniforms of 24 bits, never 0,
// through the Box–Muller transform, in single precision. The same seed gives the same values on
// every run and machine. A plain value: a copy continues with the same sequence.
#include "Vocalith/Shared/SplitMix64.hpp"

#include <cstdint>
#include <utility>

namespace vocalith {

class VerdaneNoiseGenerator {
public:
    // A seed of 0 stands for this one.
    static constexpr std::uint64_t zeroSeedReplacement = 0x9E3779B97F4A7C15ull;

    explicit VerdaneNoiseGenerator(std::uint64_t seed);

    // (the draw's top 24 bits + 1) × 2^-24: in (0, 1].
    float nextUniform();
    // Two uniforms u1, u2: √(−2 ln u1) × (cos, sin) of u2 × 6.283185 (bits 0x40C90FDA).
    std::pair<float, float> nextPair();

private:
    SplitMix64 generator_;
};

}  // namespace vocalith
