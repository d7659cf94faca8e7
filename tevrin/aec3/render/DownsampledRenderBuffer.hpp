#pragma once

#include "tevrin/aec3/blocks/RingIndices.hpp"

#include <cstddef>
#include <vector>

namespace tevrin {

// The decimated render signal. The write index moves backwards and every sub-block is stored
// time-reversed, so increasing indices run backwards in time.
struct DownsampledRenderBuffer : RingIndices {
    explicit DownsampledRenderBuffer(std::size_t size) : RingIndices(size), buffer(size, 0.f) {}
    std::vector<float> buffer;
};

}  // namespace tevrin
