#pragma once

#include "tevrin/common_audio/ChannelBuffer.hpp"
#include "tevrin/pipeline/ThreeBandFilterBank.hpp"

#include <array>
#include <cstddef>
#include <vector>

namespace tevrin {

// One channel's memory of the two-band quadrature-mirror pair: four all-pass chains of three
// sections, each section a (previous input, previous output) pair.
struct TwoBandsStates {
    using Chain = std::array<float, 6>;
    Chain analysisA{};   // odd samples
    Chain analysisB{};   // even samples
    Chain synthesisB{};  // sum signal
    Chain synthesisA{};  // difference signal
};

// Cuts each full-band frame (320 samples at 32 kHz, 480 at 48 kHz) into bands of 160 samples
// and joins them again, with one filter state per channel kept across frames.
class SplittingFilter {
public:
    // Stops the process for a band count other than 2 or 3.
    SplittingFilter(std::size_t numChannels, std::size_t numBands);

    // Every channel that has a state: the full-band run of `data` into the bands of `bands`.
    void analysis(const ChannelBuffer& data, ChannelBuffer& bands);
    // Channels below both the state count and data's channel count: bands back into `data`.
    void synthesis(const ChannelBuffer& bands, ChannelBuffer& data);

    std::size_t numChannels() const { return numChannels_; }
    std::size_t numBands() const { return numBands_; }

private:
    std::vector<TwoBandsStates> twoBands_;
    std::vector<ThreeBandFilterBank> threeBands_;
    std::size_t numChannels_;
    std::size_t numBands_;
};

}  // namespace tevrin
