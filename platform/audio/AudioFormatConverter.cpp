/*
 * Converts PCM buffers to planar 32-bit float at another rate, channel count or sample type,
 * pulling input from the caller's block as it needs it. load turns an input buffer into float
 * planes in pending_, already mapped to the output channels, and convert moves them to the output
 * by plain copy or through soxr. pendingOffset_ marks how much of pending_ is used, so input left
 * over when the output fills up waits for the next call. inputEnded_ and drained_ also last
 * between calls: the first stops further requests for input, the second says that nothing is left
 * to deliver.
 */
#include "platform/audio/AudioFormatConverter.hpp"

#include <algorithm>
#include <cstring>
#include <soxr.h>

namespace platform {

struct AudioFormatConverter::Resampler {
    soxr_t soxr = nullptr;
    ~Resampler() {
        if (soxr) soxr_delete(soxr);
    }
};

// Gives null for a format pair it cannot serve or when soxr refuses the rates. With equal rates
// resampler_ stays null, which convert takes as the sign to copy.
std::unique_ptr<AudioFormatConverter> AudioFormatConverter::make(const AudioFormat& from, const AudioFormat& to) {
    if (!from.isValid() || from.bytesPerSample() == 0 || !to.isValid() || to.commonFormat != CommonFormat::pcmFloat32 ||
        to.interleaved) {
        return nullptr;
    }
    std::unique_ptr<AudioFormatConverter> converter(new AudioFormatConverter(from, to));
    if (from.sampleRate != to.sampleRate) {
        soxr_error_t error = nullptr;
        // The _S types mean one separate array per channel, matching the planes in pending_ and in
        // the output buffer.
        const soxr_io_spec_t io = soxr_io_spec(SOXR_FLOAT32_S, SOXR_FLOAT32_S);
        const soxr_quality_spec_t quality = soxr_quality_spec(SOXR_32_BITQ, 0);
        const soxr_runtime_spec_t runtime = soxr_runtime_spec(1);
        converter->resampler_ = std::make_unique<Resampler>();
        // Created with the output's channel count, because load has mapped the channels before
        // soxr sees them.
        converter->resampler_->soxr =
            soxr_create(from.sampleRate, to.sampleRate, to.channelCount, &error, &io, &quality, &runtime);
        if (error || !converter->resampler_->soxr) return nullptr;
    }
    return converter;
}

AudioFormatConverter::AudioFormatConverter(const AudioFormat& from, const AudioFormat& to)
    : from_(from), to_(to), pending_(to.channelCount) {}

AudioFormatConverter::~AudioFormatConverter() = default;

namespace {

// Integers are scaled by a power of two, so -32768 becomes -1.0 and 16384 becomes 0.5. An int32_t
// goes through double because a float cannot hold all its bits; it is rounded only once, at the
// end.
template <class T>
float toFloat(T value) {
    if constexpr (std::is_same_v<T, int16_t>)
        return static_cast<float>(value) / 32768.0f;
    else if constexpr (std::is_same_v<T, int32_t>)
        return static_cast<float>(static_cast<double>(value) / 2147483648.0);
    else
        return static_cast<float>(value);
}

// Copies channel `channel` of `frames` frames (stride = samples between frames) into `out`.
template <class T>
void copyChannel(const void* plane, std::size_t channel, std::size_t stride, std::size_t frames, float* out) {
    // For channel 1 of interleaved stereo the start is 1 and the stride 2, so samples 1, 3, 5 are
    // read. A planar buffer uses start 0 and stride 1.
    const T* samples = static_cast<const T*>(plane) + channel;
    for (std::size_t i = 0; i < frames; ++i) out[i] = toFloat(samples[i * stride]);
}

}  // namespace

// Replaces the contents of pending_, so it may run only when they are used up; convert calls it
// only then.
bool AudioFormatConverter::load(const PcmBuffer& input, std::string& error) {
    if (!(input.format() == from_)) {
        error = "The input buffer is not in the converter's input format";
        return false;
    }
    const std::size_t frames = input.frameLength();
    const uint32_t inChannels = from_.channelCount;
    for (uint32_t c = 0; c < to_.channelCount; ++c) {
        std::vector<float>& out = pending_[c];
        out.assign(frames, 0.0f);
        // Mono input feeds every output channel. Otherwise channels pair up by index: input
        // channels beyond the output's are dropped, not mixed in, and output channels without a
        // partner get inChannels as a marker and keep the zeros just assigned. Stereo to four
        // channels leaves channels 2 and 3 silent.
        const uint32_t source = c < inChannels ? c : (inChannels == 1 ? 0 : inChannels);
        if (source >= inChannels || frames == 0) continue;
        const void* plane = input.planeData(from_.interleaved ? 0 : source);
        const std::size_t channel = from_.interleaved ? source : 0;
        const std::size_t stride = from_.interleaved ? inChannels : 1;
        switch (from_.commonFormat) {
            case CommonFormat::pcmFloat32: copyChannel<float>(plane, channel, stride, frames, out.data()); break;
            case CommonFormat::pcmFloat64: copyChannel<double>(plane, channel, stride, frames, out.data()); break;
            case CommonFormat::pcmInt16: copyChannel<int16_t>(plane, channel, stride, frames, out.data()); break;
            case CommonFormat::pcmInt32: copyChannel<int32_t>(plane, channel, stride, frames, out.data()); break;
            case CommonFormat::otherFormat: break;
        }
    }
    pendingOffset_ = 0;
    return true;
}

// Fills the output until it is full, the input pauses or the stream ends. Frames already written
// count with each status past the format check, so a caller must take them on inputRanDry,
// endOfStream and error too. An output that fills exactly with the last input gives haveData, and
// the end shows in the next call.
ConverterOutputStatus AudioFormatConverter::convert(PcmBuffer& output, std::string& error, const InputBlock& input) {
    if (!(output.format() == to_)) {
        error = "The output buffer is not in the converter's output format";
        return ConverterOutputStatus::error;
    }
    output.setFrameLength(0);
    const uint32_t channels = to_.channelCount;
    std::vector<float*> out(channels);
    std::vector<const float*> in(channels);
    uint32_t written = 0;
    const uint32_t capacity = output.frameCapacity();
    auto finish = [&](ConverterOutputStatus status) {
        output.setFrameLength(written);
        return status;
    };

    while (written < capacity) {
        // The planes in pending_ have equal length, so the first one speaks for all.
        const std::size_t available = pending_[0].size() - pendingOffset_;
        if (available == 0 && !inputEnded_) {
            ConverterInputStatus status = ConverterInputStatus::endOfStream;
            const PcmBuffer* buffer = input(capacity - written, status);
            if (status == ConverterInputStatus::haveData && buffer) {
                if (!load(*buffer, error)) return finish(ConverterOutputStatus::error);
                // Goes round again to measure the new input; an empty buffer just leads to another
                // request.
                continue;
            }
            // inputEnded_ stays false here, so a later call asks for input again. Anything else,
            // haveData with a null buffer included, ends the stream for good.
            if (status == ConverterInputStatus::noDataNow) return finish(ConverterOutputStatus::inputRanDry);
            inputEnded_ = true;
        }
        for (uint32_t c = 0; c < channels; ++c) out[c] = output.floatChannelData(c) + written;
        const std::size_t space = capacity - written;
        if (!resampler_) {
            if (available == 0) {
                drained_ = true;
                break;
            }
            const std::size_t n = std::min(available, space);
            for (uint32_t c = 0; c < channels; ++c)
                std::memcpy(out[c], pending_[c].data() + pendingOffset_, n * sizeof(float));
            pendingOffset_ += n;
            written += static_cast<uint32_t>(n);
            continue;
        }
        // Once the flush is complete soxr is not called again, and further calls report
        // endOfStream with no frames.
        if (drained_) break;
        std::size_t consumed = 0;
        std::size_t produced = 0;
        soxr_error_t failure = nullptr;
        if (available > 0) {
            for (uint32_t c = 0; c < channels; ++c) in[c] = pending_[c].data() + pendingOffset_;
            // soxr may take less than it is offered or produce nothing yet, so both counts are
            // followed separately and the loop carries on.
            failure = soxr_process(resampler_->soxr, in.data(), available, &consumed, out.data(), space, &produced);
        } else {
            // End of input: flush what the filter still holds.
            failure = soxr_process(resampler_->soxr, nullptr, 0, nullptr, out.data(), space, &produced);
            // A flush can need several rounds or calls when the output is small; only an empty
            // result proves the filter is empty.
            if (!failure && produced == 0) drained_ = true;
        }
        if (failure) {
            error = std::string("Sample-rate conversion failed: ") + failure;
            return finish(ConverterOutputStatus::error);
        }
        pendingOffset_ += consumed;
        written += static_cast<uint32_t>(produced);
    }
    if (inputEnded_ && drained_) return finish(ConverterOutputStatus::endOfStream);
    return finish(ConverterOutputStatus::haveData);
}

}  // namespace platform
