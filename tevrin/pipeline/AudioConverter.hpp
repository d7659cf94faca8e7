#pragma once

#include "tevrin/common_audio/ChannelBuffer.hpp"
#include "tevrin/common_audio/SincResampler.hpp"

#include <cstddef>
#include <memory>
#include <span>
#include <vector>

namespace tevrin {

// Converts a 10 ms frame of non-interleaved channels from one (channels, frames) format to
// another: copy, up-mix, down-mix, resample, or a mix followed or preceded by resampling, with
// the resampling always on the smaller channel count. Built for one pair of formats.
class AudioConverter {
public:
    enum class Kind { Copy, Upmix, Downmix, Resample, Composition };

    AudioConverter(std::size_t srcChannels, std::size_t srcFrames, std::size_t dstChannels, std::size_t dstFrames);
    ~AudioConverter();
    AudioConverter(AudioConverter&&) noexcept;
    AudioConverter& operator=(AudioConverter&&) noexcept;

    // src holds at least srcChannels runs of srcFrames, dst at least dstChannels runs of
    // dstFrames (a down-mix writes only dst[0]).
    void convert(std::span<const std::span<const float>> src, std::span<const std::span<float>> dst);

    Kind kind() const { return kind_; }
    std::size_t srcChannels() const { return srcChannels_; }
    std::size_t srcFrames() const { return srcFrames_; }
    std::size_t dstChannels() const { return dstChannels_; }
    std::size_t dstFrames() const { return dstFrames_; }

private:
    Kind kind_;
    std::size_t srcChannels_;
    std::size_t srcFrames_;
    std::size_t dstChannels_;
    std::size_t dstFrames_;
    std::vector<PushSincResampler> resamplers_;
    std::unique_ptr<AudioConverter> first_;
    std::unique_ptr<AudioConverter> second_;
    std::unique_ptr<ChannelBuffer> intermediate_;
    // The intermediate buffer's channels as the first converter's outputs and the second's inputs.
    std::vector<std::span<float>> intermediateViews_;
    std::vector<std::span<const float>> intermediateReadViews_;
};

}  // namespace tevrin
