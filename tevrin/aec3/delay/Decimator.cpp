/*
 * Reduces a block to a lower sample rate by running two cascades of second-order sections over it
 * and then picking samples at a fixed stride. The factor given to the constructor decides both
 * cascades and the length that decimate demands of its output. Filtering has to come before the
 * picking, since content above the new Nyquist frequency would otherwise fold into the kept
 * samples.
 */
#include "tevrin/aec3/delay/Decimator.hpp"

#include <array>
#include <vector>

namespace tevrin {
namespace {

// Sections as {a1, a2, b0, b1, b2}.
std::vector<BiQuadCoefficients> antiAliasingSections(std::size_t downSamplingFactor) {
    if (downSamplingFactor == 4) {
        return {{-1.5183195f, 0.63316584f, 0.018091988f, 0.0032096137f, 0.018091988f},
                {-1.4978426f, 0.85358667f, 1.f, -1.2455046f, 1.f},
                {-1.4979128f, 0.96957237f, 1.f, -1.4221681f, 1.f}};
    }
    // These five equal sections serve factors other than 4. Their numerators, proportional to 1 -
    // z⁻², block both DC and the Nyquist frequency.
    return std::vector<BiQuadCoefficients>(5, {-1.520363f, 0.79339045f, 0.10330478f, 0.f, -0.10330478f});
}

std::vector<BiQuadCoefficients> noiseReductionSections(std::size_t downSamplingFactor) {
    if (downSamplingFactor == 8) return {};
    // A high-pass section: b1 is -2 · b0, which puts a double zero at DC.
    return {{-1.4542435f, 0.57406193f, 0.75707638f, -1.5141528f, 0.75707638f}};
}

std::size_t checkedFactor(std::size_t downSamplingFactor) {
    check(downSamplingFactor > 0 && downSamplingFactor <= kBlockSize, "down-sampling factor out of range");
    return downSamplingFactor;
}

}  // namespace

Decimator::Decimator(std::size_t downSamplingFactor)
    : downSamplingFactor_(checkedFactor(downSamplingFactor)),
      antiAliasingFilter_(antiAliasingSections(downSamplingFactor)),
      noiseReductionFilter_(noiseReductionSections(downSamplingFactor)) {}

void Decimator::decimate(std::span<const float, kBlockSize> in, std::span<float> out) {
    check(out.size() == kBlockSize / downSamplingFactor_, "decimator: output of the wrong length");
    std::array<float, kBlockSize> filtered;
    antiAliasingFilter_.process(in, filtered);
    noiseReductionFilter_.process(filtered, filtered);
    // At factor 4 the 16 outputs come from filtered[0], [4], up to [60].
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = filtered[i * downSamplingFactor_];
}

}  // namespace tevrin
