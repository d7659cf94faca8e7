#pragma once
// The SplitMix64 generator: a 64-bit state advanced by the golden-ratio increment, each output a
// bijective mix of the new state. Seeds the engines' larger generators and serves alone where one
// stream of 64-bit values is enough; every 64-bit seed, 0 included, is valid.
#include <cstdint>

namespace vocalith {

struct SplitMix64 {
    std::uint64_t state = 0;

    // Advances the state and returns the mix of the new state.
    std::uint64_t next();

    bool operator==(const SplitMix64&) const = default;
};

}  // namespace vocalith
