/*
 * Low-pass or band-pass filters a block of 64 samples and keeps one sample in every
 * downSamplingFactor. Filter state stays in the sections between calls, so consecutive blocks of
 * one signal must go through the same object in order.
 */
#include "tevrin/aec3/Decimator.hpp"

#include <algorithm>
#include <cmath>

namespace tevrin {

Decimator::Decimator(std::size_t downSamplingFactor) : downSamplingFactor_(downSamplingFactor) {
    check(downSamplingFactor > 0 && downSamplingFactor <= kBlockSize, "down-sampling factor out of range");
    if (downSamplingFactor == 4) {
        antiAliasing_ = {{0.018091988f, 0.0032096137f, 0.018091988f, -1.5183195f, 0.63316584f},
                         {1.f, -1.2455046f, 1.f, -1.4978426f, 0.85358667f},
                         {1.f, -1.4221681f, 1.f, -1.4979128f, 0.96957237f}};
    } else {
        antiAliasing_.assign(5, Section{0.10330478f, 0.f, -0.10330478f, -1.520363f, 0.79339045f});
    }
    // At factor 8 this cascade stays empty and its pass leaves the samples unchanged.
    if (downSamplingFactor != 8) {
        noiseReduction_ = {{0.75707638f, -1.5141528f, 0.75707638f, -1.4542435f, 0.57406193f}};
    }
}

void Decimator::run(std::vector<Section>& cascade, std::span<float, kBlockSize> samples) {
    for (Section& s : cascade) {
        for (float& sample : samples) {
            const float x = sample;
            // Computes b0·x + b1·x1 + b2·x2 − a1·y1 − a2·y2. The order of the fused steps affects
            // rounding, so reordering them can change the last bits.
            float t = -s.a2 * s.y2;
            t = std::fma(-s.a1, s.y1, t);
            t = std::fma(s.b2, s.x2, t);
            t = std::fma(s.b1, s.x1, t);
            const float y = std::fma(s.b0, x, t);
            s.x2 = s.x1;
            s.x1 = x;
            s.y2 = s.y1;
            s.y1 = y;
            sample = y;
        }
    }
}

void Decimator::decimate(std::span<const float, kBlockSize> in, std::span<float> out) {
    check(out.size() == kBlockSize / downSamplingFactor_, "decimator: output of the wrong length");
    std::array<float, kBlockSize> filtered;
    std::copy(in.begin(), in.end(), filtered.begin());
    run(antiAliasing_, filtered);
    run(noiseReduction_, filtered);
    // Factor 4 gives 16 outputs, taken from samples 0, 4 and so on to 60.
    for (std::size_t i = 0; i < out.size(); ++i) out[i] = filtered[i * downSamplingFactor_];
}

}  // namespace tevrin
