/*
 * Allocates PCM buffers as one zeroed block split into equal planes, sized once in make() and
 * never resized, so that plane addresses depend on the capacity and not on the valid length.
 */
#include "platform/audio/PcmBuffer.hpp"

#include <algorithm>
#include <cstring>
#include <limits>
#include <new>
#include <stdexcept>

namespace platform {

std::unique_ptr<PcmBuffer> PcmBuffer::make(const AudioFormat& format, uint32_t frameCapacity) {
    const uint32_t bytesPerSample = format.bytesPerSample();
    if (!format.isValid() || bytesPerSample == 0) return nullptr;
    // Stereo float at 480 frames: interleaved is one plane of 8-byte frames, non-interleaved two
    // planes of 4-byte frames, 3840 bytes either way.
    const std::size_t samplesPerFrame = format.interleaved ? format.channelCount : 1;
    const std::size_t planes = format.interleaved ? 1 : format.channelCount;
    const std::size_t limit = std::numeric_limits<std::ptrdiff_t>::max() / 2;
    const std::size_t frameBytes = samplesPerFrame * bytesPerSample;
    // Dividing the limit, rather than multiplying the sizes, keeps the check itself from
    // overflowing.
    if (frameCapacity > limit / frameBytes / planes) return nullptr;
    try {
        // The constructor is private, so std::make_unique could not call it.
        return std::unique_ptr<PcmBuffer>(new PcmBuffer(format, frameCapacity, frameBytes * frameCapacity));
    } catch (const std::bad_alloc&) {
        return nullptr;
    }
}

std::unique_ptr<PcmBuffer> PcmBuffer::copy() const {
    auto copy = make(format_, std::max<uint32_t>(frameLength_, 1));
    if (!copy) return nullptr;
    copy->setFrameLength(frameLength_);
    const std::size_t bytes = static_cast<std::size_t>(frameLength_) * format_.bytesPerSample() *
                              (format_.interleaved ? format_.channelCount : 1);
    // Copied plane by plane, since a copy with a smaller capacity has its planes closer together
    // than the source.
    for (uint32_t plane = 0; plane < planeCount(); ++plane)
        if (bytes > 0) std::memcpy(copy->planeData(plane), planeData(plane), bytes);
    return copy;
}

PcmBuffer::PcmBuffer(const AudioFormat& format, uint32_t frameCapacity, std::size_t planeBytes)
    : format_(format),
      frameCapacity_(frameCapacity),
      planeBytes_(planeBytes),
      storage_(planeBytes * (format.interleaved ? 1 : format.channelCount)) {}

// Leaves the samples untouched: frames gained by a longer length hold whatever was last written
// there, or zeros.
void PcmBuffer::setFrameLength(uint32_t frames) {
    if (frames > frameCapacity_) throw std::out_of_range("PCM buffer frame length beyond its capacity");
    frameLength_ = frames;
}

void* PcmBuffer::planeData(uint32_t plane) {
    if (plane >= planeCount()) return nullptr;
    return storage_.data() + plane * planeBytes_;
}

const void* PcmBuffer::planeData(uint32_t plane) const { return const_cast<PcmBuffer*>(this)->planeData(plane); }

}  // namespace platform
