#pragma once

#include "tevrin/aec3/blocks/Block.hpp"

#include <cstddef>
#include <vector>

namespace tevrin {

// Regroups 80-sample sub-frames into 64-sample blocks; the remainder waits for the next call.
class FrameBlocker {
public:
    FrameBlocker(std::size_t numBands, std::size_t numChannels);

    void insertSubFrameAndExtractBlock(const SubFrameView& subFrame, Block& block);
    // Every buffer must hold exactly one block of samples.
    void extractBlock(Block& block);
    bool isBlockAvailable() const;

private:
    std::size_t numBands_;
    std::size_t numChannels_;
    std::vector<std::vector<std::vector<float>>> buffer_;  // [band][channel]
};

}  // namespace tevrin
