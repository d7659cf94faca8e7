/*
 * Checks that a copied buffer keeps the source's format and valid frames but shares no memory with
 * it. Each case fills the source's planes to capacity, copies it and compares both through
 * validBytes, then zeroes the source and reads the copy again.
 */
#include "platform/audio/PcmBuffer.hpp"

#include <algorithm>
#include <cstddef>
#include <cstring>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

using platform::AudioFormat;
using platform::CommonFormat;
using platform::PcmBuffer;

// The valid bytes of every plane.
std::vector<std::vector<std::byte>> validBytes(const PcmBuffer& buffer) {
    // Interleaved channels share one plane, so its size scales with their count: 64 frames of
    // 2-channel Int16 take 64 * 2 * 2 = 256 bytes.
    const std::size_t bytes = static_cast<std::size_t>(buffer.frameLength()) * buffer.format().bytesPerSample() *
                              (buffer.format().interleaved ? buffer.format().channelCount : 1);
    std::vector<std::vector<std::byte>> planes;
    for (std::uint32_t plane = 0; plane < buffer.planeCount(); ++plane) {
        const auto* data = static_cast<const std::byte*>(buffer.planeData(plane));
        planes.emplace_back(data, data + bytes);
    }
    return planes;
}

TEST(PcmBufferCopy, HoldsTheValidFramesOfEveryPlaneInItsOwnStorage) {
    struct Case {
        AudioFormat format;
        std::uint32_t capacity;
        std::uint32_t length;
    };
    const Case cases[] = {
        {{CommonFormat::pcmFloat32, 16000, 1, false}, 160, 100},
        {{CommonFormat::pcmInt16, 48000, 2, true}, 64, 64},
        {{CommonFormat::pcmFloat64, 8000, 3, false}, 10, 7},
        {{CommonFormat::pcmInt32, 44100, 2, false}, 5, 0},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.format.description() + ", " + std::to_string(c.length) + " frames");
        auto source = PcmBuffer::make(c.format, c.capacity);
        ASSERT_NE(source, nullptr);
        source->setFrameLength(c.length);
        const std::size_t planeBytes = static_cast<std::size_t>(c.capacity) * c.format.bytesPerSample() *
                                       (c.format.interleaved ? c.format.channelCount : 1);
        for (std::uint32_t plane = 0; plane < source->planeCount(); ++plane) {
            auto* data = static_cast<unsigned char*>(source->planeData(plane));
            // The plane's offset makes swapped planes show (plane 0 starts at 1, plane 1 at 32),
            // and the step of 7 makes shifted bytes show.
            for (std::size_t i = 0; i < planeBytes; ++i) data[i] = static_cast<unsigned char>(i * 7 + plane * 31 + 1);
        }

        const auto copy = source->copy();
        ASSERT_NE(copy, nullptr);
        EXPECT_EQ(copy->format(), c.format);
        EXPECT_EQ(copy->frameLength(), c.length);
        // Capacity shrinks to the valid frames, 100 for the source of 160, but stays at least 1
        // when there are none.
        EXPECT_EQ(copy->frameCapacity(), std::max<std::uint32_t>(c.length, 1));
        const auto copied = validBytes(*copy);
        EXPECT_EQ(copied, validBytes(*source));

        // A copy still pointing into the source would now read zeros instead of the bytes saved in
        // copied.
        for (std::uint32_t plane = 0; plane < source->planeCount(); ++plane)
            std::memset(source->planeData(plane), 0, planeBytes);
        EXPECT_EQ(validBytes(*copy), copied);
    }
}

}  // namespace
