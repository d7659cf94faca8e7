#include "Vocalith/TTS/StyleTTS2/Pipeline/Sampler/StyleTTS2NoiseSource.hpp"

#include <cmath>
#include <limits>
#include <stdexcept>

namespace vocalith {
namespace {

constexpr double kTwoPi = 6.283185307179586;

// The top 53 bits as a double in [0, 1), with 0 lifted to the smallest normal double so that the
// logarithm stays finite.
double unitInterval(std::uint64_t word) {
    const double u = static_cast<double>(word >> 11) * 0x1.0p-53;
    return u <= 0.0 ? std::numeric_limits<double>::min() : u;
}

}  // namespace

StyleTTS2NoiseSource::StyleTTS2NoiseSource(std::uint64_t seed) {
    generator_.state = seed == 0 ? zeroSeedReplacement : seed;
}

float StyleTTS2NoiseSource::nextGaussian() {
    const double u1 = unitInterval(generator_.next());
    const double u2 = unitInterval(generator_.next());
    return static_cast<float>(std::sqrt(-2.0 * std::log(u1)) * std::cos(kTwoPi * u2));
}

std::vector<float> StyleTTS2NoiseSource::nextGaussianArray(long long count) {
    if (count < 0) throw std::invalid_argument("StyleTTS2NoiseSource: negative noise count");
    std::vector<float> values(static_cast<std::size_t>(count));
    for (float& value : values) value = nextGaussian();
    return values;
}

}  // namespace vocalith
