#pragma once

#include "tevrin/common_audio/ChannelBuffer.hpp"
#include "tevrin/common_audio/SincResampler.hpp"
#include "tevrin/pipeline/SplittingFilter.hpp"
#include "tevrin/pipeline/StreamConfig.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <span>
#include <vector>

namespace tevrin {

// One 10 ms frame of one stream inside the pipeline, on the 16-bit float scale (full scale
// 32768). It loads the caller's format (float channel lists on the ±1 scale, or interleaved
// 16-bit), downmixes and resamples to the processing format, offers full-band channels or
// 160-sample bands, and writes back in the caller's output format. Resampler and band-filter
// memories carry across frames.
class AudioBuffer {
public:
    // Rates in Hz (frames = rate / 100). Stops the process for 0 buffer channels.
    AudioBuffer(int inputRateHz, std::size_t inputChannels, int bufferRateHz, std::size_t bufferChannels,
                int outputRateHz);

    std::size_t numChannels() const { return numChannels_; }
    std::size_t numFrames() const { return bufferNumFrames_; }
    std::size_t numBands() const { return numBands_; }
    std::size_t numFramesPerBand() const { return numSplitFrames_; }
    std::size_t inputNumFrames() const { return inputNumFrames_; }
    std::size_t outputNumFrames() const { return outputNumFrames_; }
    bool hasSplitData() const { return splitData_.has_value(); }

    // How a multi-channel input is loaded into a one-channel buffer: channel 0 alone, or the
    // average of all channels.
    void setDownmixing(bool takeFirstChannel) { downmixByAveraging_ = !takeFirstChannel; }

    // Lowers (or restores) the channels in use until the next load; stops the process above the
    // allocated count.
    void setNumChannels(std::size_t n);

    // Every source list holds at least the input frames; every destination list at least the
    // output frames.
    void copyFromFloat(std::span<const std::span<const float>> source, const StreamConfig& input);
    void copyFromInterleavedI16(std::span<const std::int16_t> source, const StreamConfig& input);
    void copyToFloat(const StreamConfig& output, std::span<const std::span<float>> destination);
    void copyToInterleavedI16(const StreamConfig& output, std::span<std::int16_t> destination);
    // Into a buffer of the same channel layout whose buffer frames are this buffer's output frames.
    void copyToBuffer(AudioBuffer& destination);

    void splitIntoFrequencyBands();
    void mergeFrequencyBands();

    // Full-band channel c (any allocated channel).
    std::span<float> channel(std::size_t c) { return data_.channel(c); }
    std::span<const float> channel(std::size_t c) const { return data_.channel(c); }
    // Band b of channel c: from the split data when it exists, else band 0 = the whole channel.
    std::span<float> splitBand(std::size_t c, std::size_t b);
    std::span<const float> splitBand(std::size_t c, std::size_t b) const;

private:
    void restoreNumChannels();
    // Writes `mono` (input frames long, ±1 scale) into channel 0 on the 16-bit scale.
    void loadMonoFloat(std::span<const float> mono);
    // Copies (or resamples) `samples`, input frames long and already on the 16-bit scale,
    // into channel c.
    void loadChannelS16(std::size_t c, std::span<const float> samples);
    // Channel c at the output frame length (resampled when the lengths differ).
    std::span<const float> outputChannel(std::size_t c);

    std::optional<SplittingFilter> splittingFilter_;
    ChannelBuffer data_;
    std::vector<PushSincResampler> inputResamplers_;
    std::vector<PushSincResampler> outputResamplers_;
    std::optional<ChannelBuffer> splitData_;
    std::vector<float> scratch_;
    std::size_t inputNumFrames_;
    std::size_t inputNumChannels_;
    std::size_t bufferNumFrames_;
    std::size_t bufferNumChannels_;
    std::size_t outputNumFrames_;
    std::size_t numChannels_;
    std::size_t numBands_ = 1;
    std::size_t numSplitFrames_;
    std::vector<float> outputScratch_;
    std::size_t channelForDownmixing_ = 0;
    bool downmixByAveraging_ = true;
};

}  // namespace tevrin
