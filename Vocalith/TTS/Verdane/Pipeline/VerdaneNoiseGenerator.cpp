/*
 * Turns a seed into a repeatable stream of Gaussian pairs; each pair uses up two draws, so the
 * order of calls decides which values a caller gets.
 */
#include "Vocalith/TTS/Verdane/Pipeline/VerdaneNoiseGenerator.hpp"

#include <bit>
#include <cmath>

namespace vocalith {
namespace {

// One step below the float nearest 2π, as the models were sampled with.
constexpr float kVerdaneTwoPi = std::bit_cast<float>(0x40C90FDAu);

}  // namespace

VerdaneNoiseGenerator::VerdaneNoiseGenerator(std::uint64_t seed) : generator_{seed == 0 ? zeroSeedReplacement : seed} {}

float VerdaneNoiseGenerator::nextUniform() {
    const auto top = static_cast<std::uint32_t>(generator_.next() >> 40);
    // Top bits 0 give 2^-24 and 0xFFFFFF gives exactly 1, so the logarithm in nextPair() stays
    // finite.
    return static_cast<float>(top + 1u) * 0x1p-24f;
}

std::pair<float, float> VerdaneNoiseGenerator::nextPair() {
    const float u1 = nextUniform();
    const float u2 = nextUniform();
    const float radius = std::sqrt(-2.0f * std::log(u1));
    const float angle = u2 * kVerdaneTwoPi;
    return {radius * std::cos(angle), radius * std::sin(angle)};
}

}  // namespace vocalith
