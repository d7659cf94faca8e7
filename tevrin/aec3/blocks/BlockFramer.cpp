/*
 * Joins buffered samples with the start of each new block to form 80-sample sub-frames. The fill
 * per channel runs 64, 48, 32, 16, 0 over four extractions, after which insertBlock must refill it
 * with a whole block before the cycle restarts.
 */
#include "tevrin/aec3/blocks/BlockFramer.hpp"

#include <algorithm>

namespace tevrin {

BlockFramer::BlockFramer(std::size_t numBands, std::size_t numChannels)
    : numBands_(numBands), numChannels_(numChannels), buffer_(numBands, std::vector<std::vector<float>>(numChannels)) {
    for (auto& band : buffer_) {
        for (auto& channel : band) {
            // Room for 80 samples up front lets the later assigns, of at most 64, reuse the
            // storage.
            channel.reserve(kSubFrameLength);
            channel.assign(kBlockSize, 0.f);
        }
    }
}

void BlockFramer::insertBlockAndExtractSubFrame(const Block& block, MutableSubFrameView& subFrame) {
    const std::size_t bands = std::min({numBands_, subFrame.size(), block.numBands()});
    for (std::size_t b = 0; b < bands; ++b) {
        const std::size_t channels = std::min({numChannels_, subFrame[b].size(), block.numChannels()});
        for (std::size_t c = 0; c < channels; ++c) {
            std::vector<float>& buffered = buffer_[b][c];
            const std::span<float> out = subFrame[b][c];
            const std::size_t n = buffered.size();
            // With fewer than 16 samples buffered, one block could not complete the sub-frame;
            // with more than 80, the unsigned subtraction below would wrap.
            check(out.size() >= kSubFrameLength && n >= kSubFrameLength - kBlockSize && n <= kSubFrameLength,
                  "block framer: sub-frame too short or buffer out of step");
            const auto input = block.view(b, c);
            std::copy(buffered.begin(), buffered.end(), out.begin());
            std::copy_n(input.begin(), kSubFrameLength - n, out.begin() + n);
            buffered.assign(input.begin() + (kSubFrameLength - n), input.end());
        }
    }
}

// Replaces whatever is buffered, so it belongs at the point where the fill has reached 0.
void BlockFramer::insertBlock(const Block& block) {
    for (std::size_t b = 0; b < numBands_; ++b) {
        for (std::size_t c = 0; c < numChannels_; ++c) {
            const auto input = block.view(b, c);
            buffer_[b][c].assign(input.begin(), input.end());
        }
    }
}

}  // namespace tevrin
