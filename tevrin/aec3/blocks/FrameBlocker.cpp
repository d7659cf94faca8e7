/*
 * Cuts 80-sample sub-frames into 64-sample blocks, carrying the surplus over per channel. Each
 * insertion leaves 16 samples more than before, so after four of them a full extra block is
 * waiting. The caller must then fetch it with extractBlock, which empties the buffers and restarts
 * the cycle.
 */
#include "tevrin/aec3/blocks/FrameBlocker.hpp"

#include <algorithm>

namespace tevrin {

FrameBlocker::FrameBlocker(std::size_t numBands, std::size_t numChannels)
    : numBands_(numBands), numChannels_(numChannels), buffer_(numBands, std::vector<std::vector<float>>(numChannels)) {
    for (auto& band : buffer_) {
        for (auto& channel : band) channel.reserve(kSubFrameLength);
    }
}

void FrameBlocker::insertSubFrameAndExtractBlock(const SubFrameView& subFrame, Block& block) {
    const std::size_t bands = std::min({numBands_, subFrame.size(), block.numBands()});
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t channels = std::min({numChannels_, subFrame[b].size(), block.numChannels()});
        for (std::size_t c = 0; c < channels; ++c) {
            std::vector<float>& buffered = buffer_[b][c];
            const std::span<const float> input = subFrame[b][c];
            // A fill above 64 would make the unsigned kBlockSize - n wrap.
            check(input.size() >= kSubFrameLength && buffered.size() <= kBlockSize,
                  "frame blocker: sub-frame too short or buffer overfull");
            const std::size_t n = buffered.size();
            const auto out = block.view(b, c);
            std::copy(buffered.begin(), buffered.end(), out.begin());
            std::copy_n(input.begin(), kBlockSize - n, out.begin() + n);
            // With 16 samples buffered, 48 inputs complete the block and the last 32 are kept.
            buffered.assign(input.begin() + (kBlockSize - n), input.begin() + kSubFrameLength);
        }
    }
}

void FrameBlocker::extractBlock(Block& block) {
    for (std::size_t b = 0; b < numBands_; ++b) {
        for (std::size_t c = 0; c < numChannels_; ++c) {
            std::vector<float>& buffered = buffer_[b][c];
            check(buffered.size() == kBlockSize, "frame blocker: no complete block buffered");
            std::copy(buffered.begin(), buffered.end(), block.view(b, c).begin());
            buffered.clear();
        }
    }
}

// Looks at the first channel only, which speaks for the others as long as all are fed alike. The
// count tests keep it from indexing an empty buffer.
bool FrameBlocker::isBlockAvailable() const {
    return numBands_ > 0 && numChannels_ > 0 && buffer_[0][0].size() == kBlockSize;
}

}  // namespace tevrin
