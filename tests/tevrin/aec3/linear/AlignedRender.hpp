#pragma once

#include "tevrin/aec3/blocks/Block.hpp"
#include "tevrin/aec3/config/EchoCanceller3Config.hpp"
#include "tevrin/aec3/render/RenderDelayBuffer.hpp"

#include <algorithm>
#include <cstddef>
#include <gtest/gtest.h>
#include <random>
#include <vector>

namespace tevrin::testing {

// A render delay buffer held at zero delay: after push(x), block 0 of the view is x.
class AlignedRender {
public:
    explicit AlignedRender(SimdBackend backend, std::size_t numRenderChannels = 1,
                           const EchoCanceller3Config& config = {})
        : buffer_(backend, config, 1, numRenderChannels) {}

    void push(const Block& x) {
        buffer_.insert(x);
        buffer_.prepareCaptureProcessing();
        if (!aligned_) {
            // A fresh buffer keeps one decimated sub-block in reserve; reading it leaves render
            // and capture in step, so that delay 0 reads the block just inserted.
            buffer_.prepareCaptureProcessing();
            buffer_.alignFromDelay(0);
            aligned_ = true;
        }
        const Block& current = view().getBlock(0);
        EXPECT_TRUE(std::equal(x.data().begin(), x.data().end(), current.data().begin())) << "render not aligned";
    }

    const RenderBuffer& view() const { return buffer_.getRenderBuffer(); }

private:
    RenderDelayBuffer buffer_;
    bool aligned_ = false;
};

inline Block noiseBlock(std::mt19937& rng, float sigma, std::size_t channels = 1) {
    std::normal_distribution<float> dist(0.f, sigma);
    Block block(1, channels);
    for (float& v : block.data()) v = dist(rng);
    return block;
}

}  // namespace tevrin::testing
