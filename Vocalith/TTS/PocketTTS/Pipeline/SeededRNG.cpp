/*
 * Each draw maps the low 32 bits of a 64-bit generator output onto a range without bias, and the
 * unit draw scales such a value into a float. The generator and callback overloads share one
 * template, so equal inputs give equal draws. A rejected value costs an extra generator step, so
 * draws and steps need not match one to one.
 */
#include "Vocalith/TTS/PocketTTS/Pipeline/SeededRNG.hpp"

#include "Vocalith/Shared/SplitMix64.hpp"

#include <bit>

namespace vocalith {
namespace {

constexpr std::uint32_t kUnitSteps = (1u << 24) + 1;

template <class Source>
std::uint32_t boundedFrom(Source&& source, std::uint32_t bound) {
    std::uint64_t product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(source())) * bound;
    // The remainder is computed only when the low half is below the bound. For bound 3 the
    // threshold is 1, so a source value of 0 is drawn again.
    if (static_cast<std::uint32_t>(product) < bound) {
        const std::uint32_t threshold = static_cast<std::uint32_t>(-bound) % bound;  // (2^32 − n) mod n
        while (static_cast<std::uint32_t>(product) < threshold)
            product = static_cast<std::uint64_t>(static_cast<std::uint32_t>(source())) * bound;
    }
    return static_cast<std::uint32_t>(product >> 32);
}

}  // namespace

SeededRNG::SeededRNG(std::uint64_t seed) {
    SplitMix64 mixer{seed};
    for (auto& word : state) word = mixer.next();
}

std::uint64_t SeededRNG::next() {
    auto& s = state;
    const std::uint64_t result = std::rotl(s[1] * 5, 7) * 9;
    // Must be taken before s[1] is changed below.
    const std::uint64_t t = s[1] << 17;
    s[2] ^= s[0];
    s[3] ^= s[1];
    s[1] ^= s[2];
    s[0] ^= s[3];
    s[2] ^= t;
    s[3] = std::rotl(s[3], 45);
    return result;
}

std::uint32_t boundedDraw(const std::function<std::uint64_t()>& source, std::uint32_t bound) {
    return boundedFrom(source, bound);
}

std::uint32_t boundedDraw(SeededRNG& rng, std::uint32_t bound) {
    return boundedFrom([&rng] { return rng.next(); }, bound);
}

float unitDraw(const std::function<std::uint64_t()>& source) {
    return static_cast<float>(boundedFrom(source, kUnitSteps)) * 0x1p-24f;
}

float unitDraw(SeededRNG& rng) {
    return static_cast<float>(boundedFrom([&rng] { return rng.next(); }, kUnitSteps)) * 0x1p-24f;
}

}  // namespace vocalith
