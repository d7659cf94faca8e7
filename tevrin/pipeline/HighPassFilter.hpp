#pragma once

#include "tevrin/common_audio/CascadedBiQuadFilter.hpp"

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

namespace tevrin {

class AudioBuffer;

// Removes DC and content below about 87 Hz: three biquad sections per channel, state carried
// from frame to frame. The coefficients are those of the rate it is built for, so every run it
// filters must be one 10 ms frame at that rate.
class HighPassFilter {
public:
    // Stops the process for a rate other than 16000, 32000 or 48000.
    HighPassFilter(std::int32_t sampleRateHz, std::size_t numChannels);

    // Split-band flag set: band 0 of every channel in use; clear: the whole full-band channels.
    // Stops the process when the filtered runs are not sampleRateHz / 100 long.
    void process(AudioBuffer& audio, bool useSplitBandData);
    // Run c with cascade c, for every run.
    void processChannels(std::span<const std::span<float>> channels);

    std::int32_t sampleRateHz() const { return sampleRateHz_; }
    std::size_t numChannels() const { return filters_.size(); }

private:
    void filterRun(std::size_t c, std::span<float> run);

    std::vector<CascadedBiQuadFilter> filters_;
    std::int32_t sampleRateHz_;
};

}  // namespace tevrin
