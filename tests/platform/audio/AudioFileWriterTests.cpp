/*
 * Writes short ramps with platform::AudioFileWriter and checks the result by opening it again with
 * platform::AudioFile. The cases cover the container chosen from the file's extension, the paths
 * and buffers the writer turns down, and interleaved input. Each writer is closed or destroyed
 * before its file is read back, so that the file is complete by then.
 */
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/AudioFileWriter.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <filesystem>
#include <gtest/gtest.h>
#include <string>
#include <vector>

namespace {

namespace fs = std::filesystem;
using platform::AudioFileError;
using platform::AudioFileWriter;
using platform::AudioFormat;
using platform::CommonFormat;

// Fills channel 0 with i / 1024 and the others with its negative, so a swapped channel shows as a
// wrong sign. The format must not be interleaved, or float samples would have no channel planes to
// go to. Up to 1024 frames, channel 0 stays below 1.0, which would scale to 32768 and not fit 16
// bits.
std::unique_ptr<platform::PcmBuffer> stereoRamp(const AudioFormat& format, std::uint32_t frames) {
    auto buffer = platform::PcmBuffer::make(format, frames);
    for (std::uint32_t c = 0; c < format.channelCount; ++c)
        for (std::uint32_t i = 0; i < frames; ++i) {
            const float value = (c == 0 ? 1.0f : -1.0f) * static_cast<float>(i) / 1024.0f;
            // The accessor for the other sample type returns null, so only one of these two lines
            // writes.
            if (auto* f = buffer->floatChannelData(c)) f[i] = value;
            if (auto* s = buffer->int16ChannelData(c)) s[i] = static_cast<std::int16_t>(value * 32768);
        }
    buffer->setFrameLength(frames);
    return buffer;
}

TEST(AudioFileWriter, ContainerFollowsTheExtension) {
    harness::TempFolder folder("writer");
    const auto format = *AudioFormat::make(CommonFormat::pcmFloat32, 48000, 2, false);
    // The mixed case of b.WAV checks that capitals in the extension make no difference.
    const struct {
        std::string name;
        std::string magic;
        CommonFormat sampleType;
    } cases[] = {
        {"a.wav", "RIFF", CommonFormat::pcmFloat32},  {"b.WAV", "RIFF", CommonFormat::pcmInt16},
        {"c.aiff", "FORM", CommonFormat::pcmFloat32}, {"d.caf", "caff", CommonFormat::pcmFloat32},
        {"e.flac", "fLaC", CommonFormat::pcmInt16},
    };
    for (const auto& c : cases) {
        const auto f = *AudioFormat::make(c.sampleType, 48000, 2, false);
        {
            // No close() here: the end of this scope destroys the writer, and that has to finish
            // the file.
            AudioFileWriter writer(folder / c.name, f);
            writer.write(*stereoRamp(f, 1000));
            // Continues after the first 1000 frames with a new ramp, so frame 1023 holds 23 /
            // 1024.
            writer.write(*stereoRamp(f, 24));
            EXPECT_EQ(writer.framesWritten(), 1024);
        }
        EXPECT_EQ(harness::TempFolder::read(folder / c.name).substr(0, 4), c.magic) << c.name;
        platform::AudioFile file(folder / c.name);
        EXPECT_EQ(file.length(), 1024) << c.name;
        EXPECT_EQ(file.channelCount(), 2u);
        auto back = platform::PcmBuffer::make(file.processingFormat(), 1024);
        file.read(*back, 1024);
        // The last frame of the first write. The tolerance is wider than one 16-bit step (about
        // 0.00003), so one check serves both sample types.
        EXPECT_NEAR(back->floatChannelData(1)[999], -999.0f / 1024.0f, 1e-4) << c.name;
        EXPECT_NEAR(back->floatChannelData(0)[1023], 23.0f / 1024.0f, 1e-4) << c.name;
    }
    for (const char* name : {"x.txt", "noextension", "y.mp4"})
        EXPECT_THROW(AudioFileWriter(folder / name, format), AudioFileError) << name;
    // The writer does not create a missing parent folder.
    EXPECT_THROW(AudioFileWriter(folder / "missing/z.wav", format), AudioFileError);
}

TEST(AudioFileWriter, RefusesOtherFormatsAndWritesAfterClose) {
    harness::TempFolder folder("writer");
    const auto format = *AudioFormat::make(CommonFormat::pcmFloat32, 16000, 1, false);
    AudioFileWriter writer(folder / "a.wav", format);
    // Each of the three refused buffers differs from the writer's format in one property: channel
    // count, rate, then sample type.
    EXPECT_THROW(writer.write(*stereoRamp(*AudioFormat::make(CommonFormat::pcmFloat32, 16000, 2, false), 10)),
                 AudioFileError);
    EXPECT_THROW(writer.write(*stereoRamp(*AudioFormat::make(CommonFormat::pcmFloat32, 44100, 1, false), 10)),
                 AudioFileError);
    EXPECT_THROW(writer.write(*stereoRamp(*AudioFormat::make(CommonFormat::pcmInt16, 16000, 1, false), 10)),
                 AudioFileError);
    writer.write(*stereoRamp(format, 10));
    writer.close();
    EXPECT_THROW(writer.write(*stereoRamp(format, 10)), AudioFileError);
    // Only the one accepted write counts; the refused ones added no frames.
    EXPECT_EQ(platform::AudioFile(folder / "a.wav").length(), 10);
}

TEST(AudioFileWriter, InterleavedBuffers) {
    harness::TempFolder folder("writer");
    const auto format = *AudioFormat::make(CommonFormat::pcmFloat32, 8000, 2, true);
    auto buffer = platform::PcmBuffer::make(format, 3);
    // Interleaved samples share plane 0 as left, right, left, right, so 3 frames take 6 values.
    auto* samples = static_cast<float*>(buffer->planeData(0));
    for (int i = 0; i < 6; ++i) samples[i] = static_cast<float>(i) / 8;
    buffer->setFrameLength(3);
    {
        AudioFileWriter writer(folder / "i.wav", format);
        writer.write(*buffer);
    }
    platform::AudioFile file(folder / "i.wav");
    auto back = platform::PcmBuffer::make(file.processingFormat(), 3);
    file.read(*back, 3);
    // Frame 2 comes from samples 4 and 5. Eighths are exact in float, so the values can be
    // compared for equality.
    EXPECT_EQ(back->floatChannelData(0)[2], 4.0f / 8);
    EXPECT_EQ(back->floatChannelData(1)[2], 5.0f / 8);
}

}  // namespace
