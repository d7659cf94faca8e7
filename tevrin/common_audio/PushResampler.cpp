/*
 * Checks the frame sizes of a fixed-ratio conversion and passes each mono frame to the sinc
 * resampler of channel 0. Construction fixes both lengths, and every push must bring one whole
 * source frame. Frames must come in stream order, because the resampler carries history from push
 * to push.
 */
#include "tevrin/common_audio/PushResampler.hpp"

#include "tevrin/base/Check.hpp"

#include <algorithm>
#include <string>

namespace tevrin {

PushResampler::PushResampler(std::size_t srcSamplesPerChannel, std::size_t dstSamplesPerChannel,
                             std::size_t numChannels)
    : srcSamplesPerChannel_(srcSamplesPerChannel),
      dstSamplesPerChannel_(dstSamplesPerChannel),
      numChannels_(numChannels) {
    check(srcSamplesPerChannel > 0, "assertion failed: src_samples_per_channel > 0");
    check(dstSamplesPerChannel > 0, "assertion failed: dst_samples_per_channel > 0");
    check(numChannels > 0, "assertion failed: num_channels > 0");
    if (numChannels > kMaxChannels) fatal("max " + std::to_string(kMaxChannels) + " channels supported");
    check(srcSamplesPerChannel <= kMaxSamplesPerChannel, "source frames exceed maximum");
    check(dstSamplesPerChannel <= kMaxSamplesPerChannel, "destination frames exceed maximum");
    // Built even for equal lengths, so the sinc resampler's own minimum frame size applies there
    // too.
    resamplers_.reserve(numChannels);
    for (std::size_t c = 0; c < numChannels; ++c) {
        resamplers_.emplace_back(srcSamplesPerChannel, dstSamplesPerChannel);
    }
}

void PushResampler::resampleMono(std::span<const float> src, std::span<float> dst) {
    check(numChannels_ == 1, "resample_mono requires 1 channel");
    check(src.size() == srcSamplesPerChannel_, "resample_mono: source length mismatch");
    check(dst.size() >= dstSamplesPerChannel_, "assertion failed: dst.len() >= self.dst_samples_per_channel");
    // The copy adds no filter delay; in a longer dst the samples after the frame stay as they
    // were.
    if (src.size() == dstSamplesPerChannel_) {
        std::copy(src.begin(), src.end(), dst.begin());
        return;
    }
    resamplers_[0].resample(src, dst);
}

}  // namespace tevrin
