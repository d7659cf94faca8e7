/*
 * Carries a frame through loading, an optional band split and merge, and storing. A copyFrom
 * method restores the full channel count and brings the samples to the buffer length and the
 * 16-bit scale in data_. The split and merge calls then move them between data_ and splitData_;
 * the copyTo methods read data_, so changes made in splitData_ reach the output only after a
 * merge. scratch_ and outputScratch_ are shared work space that later calls overwrite. Channels
 * have their own resamplers with memory across frames, so a frame should be loaded once and stored
 * once.
 */
#include "tevrin/pipeline/AudioBuffer.hpp"

#include "tevrin/base/Check.hpp"
#include "tevrin/common_audio/AudioUtil.hpp"

#include <algorithm>

namespace tevrin {
namespace {

// Samples in 10 ms: 44100 Hz gives 441, while a zero or negative rate gives 0 instead of wrapping
// to a huge size.
std::size_t framesOf(int rateHz) { return rateHz > 0 ? static_cast<std::size_t>(rateHz / 100) : 0; }

// Picks the count that makes a band 160 samples long: 480 / 3 or 320 / 2. Other lengths stay
// whole, so 160 and 441 both give one band.
std::size_t bandsFor(std::size_t bufferFrames) {
    if (bufferFrames == 480) return 3;
    if (bufferFrames == 320) return 2;
    return 1;
}

// Returns its argument so that it can run inside the initialiser list, before data_ is built with
// the count.
std::size_t checkedBufferChannels(std::size_t channels) {
    check(channels > 0, "num_channels must be > 0");
    return channels;
}

}  // namespace

// data_ is declared ahead of bufferNumFrames_ and is therefore built first, which is why its
// length comes from the parameter and not from that member.
AudioBuffer::AudioBuffer(int inputRateHz, std::size_t inputChannels, int bufferRateHz, std::size_t bufferChannels,
                         int outputRateHz)
    : data_(framesOf(bufferRateHz), checkedBufferChannels(bufferChannels), 1),
      inputNumFrames_(framesOf(inputRateHz)),
      inputNumChannels_(inputChannels),
      bufferNumFrames_(framesOf(bufferRateHz)),
      bufferNumChannels_(bufferChannels),
      outputNumFrames_(framesOf(outputRateHz)),
      numChannels_(bufferChannels),
      numSplitFrames_(bufferNumFrames_) {
    // Resamplers exist only when the lengths differ. The load methods repeat this comparison
    // before they index the vector, so the tests must stay in step.
    if (inputNumFrames_ != bufferNumFrames_) {
        inputResamplers_.reserve(bufferChannels);
        for (std::size_t c = 0; c < bufferChannels; ++c)
            inputResamplers_.emplace_back(inputNumFrames_, bufferNumFrames_);
    }
    if (outputNumFrames_ != bufferNumFrames_) {
        outputResamplers_.reserve(bufferChannels);
        for (std::size_t c = 0; c < bufferChannels; ++c) {
            outputResamplers_.emplace_back(bufferNumFrames_, outputNumFrames_);
        }
    }
    numBands_ = bandsFor(bufferNumFrames_);
    if (numBands_ > 1) {
        splitData_.emplace(bufferNumFrames_, bufferChannels, numBands_);
        splittingFilter_.emplace(bufferChannels, numBands_);
    }
    numSplitFrames_ = bufferNumFrames_ / numBands_;
    // Must fit both uses: down-mixing writes input frames into it, and copyToFloat() writes buffer
    // frames.
    scratch_.assign(std::max(inputNumFrames_, bufferNumFrames_), 0.0f);
    outputScratch_.assign(outputNumFrames_, 0.0f);
}

void AudioBuffer::setNumChannels(std::size_t n) {
    data_.setNumChannels(n);
    // The band filter is handed both stores together, so their channel counts are changed
    // together.
    if (splitData_) splitData_->setNumChannels(n);
    numChannels_ = n;
}

void AudioBuffer::restoreNumChannels() { setNumChannels(bufferNumChannels_); }

void AudioBuffer::loadMonoFloat(std::span<const float> mono) {
    std::span<float> out = data_.channel(0);
    if (inputNumFrames_ == bufferNumFrames_) {
        audio_util::floatToFloatS16Slice(mono, out);
    } else {
        // Resampling comes first, still on the ±1 scale, so the conversion can then work in place.
        // scratch_ is not available here, as `mono` may be a view of it.
        inputResamplers_[0].resample(mono, out);
        audio_util::floatToFloatS16SliceInplace(out);
    }
}

void AudioBuffer::loadChannelS16(std::size_t c, std::span<const float> samples) {
    std::span<float> out = data_.channel(c);
    if (inputNumFrames_ == bufferNumFrames_) {
        std::copy(samples.begin(), samples.end(), out.begin());
    } else {
        inputResamplers_[c].resample(samples, out);
    }
}

void AudioBuffer::copyFromFloat(std::span<const std::span<const float>> source, const StreamConfig& input) {
    check(input.numFrames() == inputNumFrames_, "input format does not match the audio buffer");
    const std::size_t n = inputNumFrames_;
    const std::size_t inputChannels = std::min<std::size_t>(input.numChannels, source.size());
    for (std::size_t c = 0; c < inputChannels; ++c) check(source[c].size() >= n, "source channel too short");
    // setNumChannels() may have lowered the count since the last load; a new frame starts again
    // from the allocated channels.
    restoreNumChannels();

    if (inputChannels > 1 && bufferNumChannels_ == 1) {
        // A single chosen channel can be loaded straight from the source. The average is built in
        // scratch_ first: samples 0.2 and 0.6 become 0.4.
        if (!downmixByAveraging_) {
            loadMonoFloat(source[channelForDownmixing_].first(n));
            return;
        }
        const float scale = 1.0f / static_cast<float>(inputChannels);
        std::span<float> mono = std::span<float>(scratch_).first(n);
        for (std::size_t i = 0; i < n; ++i) {
            float sum = 0.0f;
            for (std::size_t c = 0; c < inputChannels; ++c) sum += source[c][i];
            mono[i] = scale * sum;
        }
        loadMonoFloat(mono);
        return;
    }

    // Nothing is mixed on this path: channel c loads from source c, and sources beyond the
    // channels in use are ignored.
    const std::size_t channels = std::min(numChannels_, source.size());
    for (std::size_t c = 0; c < channels; ++c) {
        check(source[c].size() >= n, "source channel too short");
        std::span<float> out = data_.channel(c);
        if (inputNumFrames_ != bufferNumFrames_) {
            inputResamplers_[c].resample(source[c].first(n), out);
            audio_util::floatToFloatS16SliceInplace(out);
        } else {
            audio_util::floatToFloatS16Slice(source[c].first(n), out);
        }
    }
}

void AudioBuffer::copyFromInterleavedI16(std::span<const std::int16_t> source, const StreamConfig& input) {
    check(input.numFrames() == inputNumFrames_, "input format does not match the audio buffer");
    const std::size_t n = inputNumFrames_;
    const std::size_t stride = input.numChannels;
    // Dividing the size avoids the product n * stride, which could overflow; the stride test
    // stands first so that the division never sees zero.
    check(stride > 0 && source.size() / stride >= n, "interleaved source too short");
    restoreNumChannels();
    std::span<float> scratch = std::span<float>(scratch_).first(n);

    if (bufferNumChannels_ == 1) {
        if (stride == 1) {
            audio_util::s16ToFloatS16Slice(source.first(n), scratch);
        } else if (downmixByAveraging_) {
            const float count = static_cast<float>(stride);
            for (std::size_t i = 0; i < n; ++i) {
                // The wide sum leaves room for many full-scale channels, and dividing as float
                // keeps fractions: 100 and 201 give 150.5.
                std::int64_t sum = 0;
                for (std::size_t c = 0; c < stride; ++c) sum += source[i * stride + c];
                scratch[i] = static_cast<float>(sum) / count;
            }
        } else {
            for (std::size_t i = 0; i < n; ++i) {
                scratch[i] = static_cast<float>(source[i * stride + channelForDownmixing_]);
            }
        }
        loadChannelS16(0, scratch);
        return;
    }

    const std::size_t channels = std::min(bufferNumChannels_, stride);
    for (std::size_t c = 0; c < channels; ++c) {
        // With stride 2, channel 1 gathers positions 1, 3, 5 and so on. scratch can be refilled
        // for the next channel because loadChannelS16() has already written this one to data_.
        for (std::size_t i = 0; i < n; ++i) scratch[i] = static_cast<float>(source[i * stride + c]);
        loadChannelS16(c, scratch);
    }
}

// The result is a view. After resampling it points to outputScratch_, so the next call overwrites
// it and the samples must be used before then. Each such call also feeds resampler c, so it
// belongs once per channel and frame.
std::span<const float> AudioBuffer::outputChannel(std::size_t c) {
    if (bufferNumFrames_ == outputNumFrames_) return data_.channel(c);
    outputResamplers_[c].resample(data_.channel(c), outputScratch_);
    return outputScratch_;
}

void AudioBuffer::copyToFloat(const StreamConfig& output, std::span<const std::span<float>> destination) {
    check(output.numFrames() == outputNumFrames_, "output format does not match the audio buffer");
    const std::size_t n = outputNumFrames_;
    const std::size_t outputChannels = std::min<std::size_t>(output.numChannels, destination.size());
    for (std::size_t c = 0; c < outputChannels; ++c) check(destination[c].size() >= n, "destination channel too short");

    const std::size_t channels = std::min(numChannels_, outputChannels);
    for (std::size_t c = 0; c < channels; ++c) {
        if (bufferNumFrames_ == outputNumFrames_) {
            audio_util::floatS16ToFloatSlice(data_.channel(c), destination[c].first(n));
        } else {
            // Converted in a scratch copy so that the frame keeps its 16-bit scale.
            std::span<float> converted = std::span<float>(scratch_).first(bufferNumFrames_);
            audio_util::floatS16ToFloatSlice(data_.channel(c), converted);
            outputResamplers_[c].resample(converted, destination[c]);
            // The resampler's ringing lifts a full-scale frame above 1.0 (+1.5 dB at 44.1 kHz); a host
            // that casts to 16 bits without clamping would wrap.
            for (float& v : destination[c].first(n)) v = std::clamp(v, -1.0f, 1.0f);
        }
    }
    // Outputs beyond the channels in use repeat the finished output channel 0, so this has to
    // follow the loop above. With no channel in use they are left untouched.
    for (std::size_t c = channels; c < outputChannels && channels > 0; ++c) {
        std::copy_n(destination[0].begin(), n, destination[c].begin());
    }
}

void AudioBuffer::copyToInterleavedI16(const StreamConfig& output, std::span<std::int16_t> destination) {
    check(output.numFrames() == outputNumFrames_, "output format does not match the audio buffer");
    const std::size_t n = outputNumFrames_;
    const std::size_t stride = output.numChannels;
    if (stride == 0) return;
    // Drops writes past the end, so a short destination receives the samples that fit.
    auto put = [&](std::size_t position, std::int16_t v) {
        if (position < destination.size()) destination[position] = v;
    };

    if (numChannels_ == 1) {
        const std::span<const float> mono = outputChannel(0);
        for (std::size_t i = 0; i < n; ++i) {
            const std::int16_t v = audio_util::floatS16ToS16(mono[i]);
            for (std::size_t k = 0; k < stride; ++k) put(i * stride + k, v);
        }
        return;
    }

    const std::size_t channels = std::min(numChannels_, stride);
    for (std::size_t c = 0; c < channels; ++c) {
        const std::span<const float> samples = outputChannel(c);
        for (std::size_t i = 0; i < n; ++i) put(i * stride + c, audio_util::floatS16ToS16(samples[i]));
    }
    // Spare slots repeat the written ones in turn: with 2 channels and stride 4, slot 2 copies
    // slot 0 and slot 3 copies slot 1. It reads back from destination, so the channels must be
    // written first.
    for (std::size_t i = 0; i < n && channels > 0; ++i) {
        for (std::size_t k = channels; k < stride; ++k) {
            const std::size_t from = i * stride + k % channels;
            if (from < destination.size()) put(i * stride + k, destination[from]);
        }
    }
}

// Both buffers use the 16-bit scale, so samples move without conversion, through this buffer's
// output resamplers when the lengths differ. Only the destination's full-band data changes; its
// split bands stay as they were until it is split again.
void AudioBuffer::copyToBuffer(AudioBuffer& destination) {
    check(destination.bufferNumFrames_ == outputNumFrames_, "destination buffer frames must equal output frames");
    for (std::size_t c = 0; c < numChannels_; ++c) {
        const std::span<float> out = destination.data_.channel(c);
        if (bufferNumFrames_ == outputNumFrames_) {
            const std::span<const float> in = data_.channel(c);
            std::copy(in.begin(), in.end(), out.begin());
        } else {
            outputResamplers_[c].resample(data_.channel(c), out);
        }
    }
    if (numChannels_ == 0) return;
    const std::span<const float> first = destination.data_.channel(0).first(outputNumFrames_);
    for (std::size_t c = numChannels_; c < destination.numChannels_; ++c) {
        std::copy(first.begin(), first.end(), destination.data_.channel(c).begin());
    }
}

// A one-band buffer has no filter, so splitting and merging do nothing and splitBand() gives
// direct access to data_.
void AudioBuffer::splitIntoFrequencyBands() {
    if (splittingFilter_) splittingFilter_->analysis(data_, *splitData_);
}

void AudioBuffer::mergeFrequencyBands() {
    if (splittingFilter_) splittingFilter_->synthesis(*splitData_, data_);
}

std::span<float> AudioBuffer::splitBand(std::size_t c, std::size_t b) {
    return splitData_ ? splitData_->band(c, b) : data_.band(c, b);
}

std::span<const float> AudioBuffer::splitBand(std::size_t c, std::size_t b) const {
    return splitData_ ? splitData_->band(c, b) : data_.band(c, b);
}

}  // namespace tevrin
