#pragma once
// The seedable noise source of the Pocket pipeline: xoshiro256** seeded with the first four outputs
// of SplitMix64. A plain value: its owner advances it in place and never reseeds it, so a seed fixes
// the whole noise sequence of a synthesis.
#include <array>
#include <cstdint>
#include <functional>

namespace vocalith {

struct SeededRNG {
    std::array<std::uint64_t, 4> state{};

    explicit SeededRNG(std::uint64_t seed);
    // The xoshiro256** output of the current state, then the state update.
    std::uint64_t next();

    bool operator==(const SeededRNG&) const = default;
};

// A uniform value in [0, bound) from the low 32 bits of the source's values (multiply-high with
// rejection); bound must be above 0.
std::uint32_t boundedDraw(const std::function<std::uint64_t()>& source, std::uint32_t bound);
std::uint32_t boundedDraw(SeededRNG& rng, std::uint32_t bound);
// k × 2^-24 for k a bounded draw below 2^24 + 1: both 0 and 1 are reachable.
float unitDraw(const std::function<std::uint64_t()>& source);
float unitDraw(SeededRNG& rng);

}  // namespace vocalith
