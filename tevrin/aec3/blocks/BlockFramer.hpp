#pragma once

#include "tevrin/aec3/blocks/Block.hpp"

#include <cstddef>
#include <vector>

namespace tevrin {

// Regroups 64-sample blocks into 80-sample sub-frames. It starts with one block of zeros
// buffered, so its output lags its input by one block.
class BlockFramer {
public:
    BlockFramer(std::size_t numBands, std::size_t numChannels);

    void insertBlockAndExtractSubFrame(const Block& block, MutableSubFrameView& subFrame);
    void insertBlock(const Block& block);

private:
    std::size_t numBands_;
    std::size_t numChannels_;
    std::vector<std::vector<std::vector<float>>> buffer_;  // [band][channel]
};

}  // namespace tevrin
