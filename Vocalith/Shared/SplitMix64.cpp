/*
 * Steps the state by a fixed odd constant, wrapping modulo 2^64, then scrambles a copy of it.
 */
#include "Vocalith/Shared/SplitMix64.hpp"

namespace vocalith {

std::uint64_t SplitMix64::next() {
    state += 0x9E3779B97F4A7C15ull;
    std::uint64_t z = state;
    z = (z ^ (z >> 30)) * 0xBF58476D1CE4E5B9ull;
    z = (z ^ (z >> 27)) * 0x94D049BB133111EBull;
    return z ^ (z >> 31);
}

}  // namespace vocalith
