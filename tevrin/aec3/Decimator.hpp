#pragma once

#include <array>
#include <cstddef>
#include <span>
#include <vector>

#include "tevrin/aec3/Aec3Common.hpp"

namespace tevrin {

// Low-pass filters one block and keeps every down-sampling-factor-th sample.
class Decimator {
public:
    explicit Decimator(std::size_t downSamplingFactor);

    // out receives 64 / factor samples.
    void decimate(std::span<const float, kBlockSize> in, std::span<float> out);

private:
    struct Section {
        float b0, b1, b2, a1, a2;
        float x1 = 0.f, x2 = 0.f, y1 = 0.f, y2 = 0.f;
    };

    static void run(std::vector<Section>& cascade, std::span<float, kBlockSize> samples);

    std::size_t downSamplingFactor_;
    std::vector<Section> antiAliasing_;
    std::vector<Section> noiseReduction_;
};

}  // namespace tevrin
