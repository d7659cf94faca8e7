#pragma once
// A buffer of PCM audio in one format: a capacity and a valid length in frames. Non-interleaved
// audio is stored as one plane per channel, interleaved audio as a single plane.
#include "platform/audio/AudioFormat.hpp"

#include <cstddef>
#include <cstdint>
#include <memory>
#include <vector>

namespace platform {

class PcmBuffer {
public:
    // None when the format is invalid or has no sample type of its own, or the storage cannot be had.
    static std::unique_ptr<PcmBuffer> make(const AudioFormat& format, uint32_t frameCapacity);
    // A buffer of the same format holding this one's valid frames, for handing audio to another
    // thread; its capacity is the frame length, at least one frame. None when the storage cannot be had.
    std::unique_ptr<PcmBuffer> copy() const;

    const AudioFormat& format() const { return format_; }
    uint32_t frameCapacity() const { return frameCapacity_; }
    uint32_t frameLength() const { return frameLength_; }
    // Throws std::out_of_range beyond the capacity.
    void setFrameLength(uint32_t frames);

    uint32_t planeCount() const { return format_.interleaved ? 1 : format_.channelCount; }
    // Samples of one plane (channel for non-interleaved audio); null for a plane that does not exist.
    void* planeData(uint32_t plane);
    const void* planeData(uint32_t plane) const;

    // Per-channel sample arrays; null unless the buffer holds non-interleaved samples of that type.
    float* floatChannelData(uint32_t channel) { return typed<float>(CommonFormat::pcmFloat32, channel); }
    const float* floatChannelData(uint32_t channel) const {
        return const_cast<PcmBuffer*>(this)->floatChannelData(channel);
    }
    int16_t* int16ChannelData(uint32_t channel) { return typed<int16_t>(CommonFormat::pcmInt16, channel); }
    int32_t* int32ChannelData(uint32_t channel) { return typed<int32_t>(CommonFormat::pcmInt32, channel); }
    double* doubleChannelData(uint32_t channel) { return typed<double>(CommonFormat::pcmFloat64, channel); }

private:
    PcmBuffer(const AudioFormat& format, uint32_t frameCapacity, std::size_t planeBytes);

    template <class T>
    T* typed(CommonFormat type, uint32_t channel) {
        if (format_.commonFormat != type || format_.interleaved) return nullptr;
        return static_cast<T*>(planeData(channel));
    }

    AudioFormat format_;
    uint32_t frameCapacity_;
    uint32_t frameLength_ = 0;
    std::size_t planeBytes_;
    std::vector<std::byte> storage_;
};

}  // namespace platform
