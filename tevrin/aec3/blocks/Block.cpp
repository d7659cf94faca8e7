/*
 * Gives a block a new channel count and silences it.
 */
#include "tevrin/aec3/blocks/Block.hpp"

#include <algorithm>

namespace tevrin {

void Block::setNumChannels(std::size_t numChannels) {
    numChannels_ = numChannels;
    data_.resize(numBands_ * numChannels * kBlockSize);
    // resize keeps old samples, which would now belong to other bands or channels.
    std::fill(data_.begin(), data_.end(), 0.f);
}

}  // namespace tevrin
