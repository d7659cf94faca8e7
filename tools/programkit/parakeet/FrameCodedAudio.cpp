/*
 * Expands runs into one code per frame and renders each frame as samples alternating in sign, so
 * that the frame's RMS equals its level.
 */
#include "tools/programkit/parakeet/FrameCodedAudio.hpp"

#include <cstddef>
#include <utility>

namespace programkit::parakeet {

std::vector<float> renderFrames(const std::vector<int>& codes, int64_t blockSamples) {
    std::vector<float> samples(codes.size() * size_t(blockSamples));
    float* out = samples.data();
    for (int code : codes) {
        // Any negative code is silent, while code 0 still sounds at 0.1; code 5 gives 0.2.
        const float level = code < 0 ? 0.0f : 0.1f + 0.02f * float(code);
        for (int64_t i = 0; i < blockSamples; ++i) *out++ = i % 2 == 0 ? level : -level;
    }
    return samples;
}

std::vector<int> frameCodes(const std::vector<std::pair<int, int>>& runs) {
    std::vector<int> codes;
    for (const auto& [code, frames] : runs) codes.insert(codes.end(), size_t(frames), code);
    return codes;
}

}  // namespace programkit::parakeet
