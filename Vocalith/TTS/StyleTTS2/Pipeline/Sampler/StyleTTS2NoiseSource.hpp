#pragma once
// Seeded standard-normal noise: the same seed gives the same values on every run and machine, so a
// synthesis with a given noise seed is reproducible. Each value takes two SplitMix64 draws (radius,
// then angle) and keeps the cosine half of the Box-Muller pair. A plain value: a copy continues
// with the same sequence. Used by the StyleTTS2 diffusion sampler and the LuxTTS solver.
#include "Vocalith/Shared/SplitMix64.hpp"

#include <cstdint>
#include <vector>

namespace vocalith {

class StyleTTS2NoiseSource {
public:
    // A seed of 0 stands for this one.
    static constexpr std::uint64_t zeroSeedReplacement = 0xDEADBEEFCAFEBABEull;

    explicit StyleTTS2NoiseSource(std::uint64_t seed);

    std::uint64_t state() const { return generator_.state; }

    float nextGaussian();
    // `count` successive values; std::invalid_argument for a negative count.
    std::vector<float> nextGaussianArray(long long count);

private:
    SplitMix64 generator_;
};

}  // namespace vocalith
