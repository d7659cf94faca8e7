/*
 * Checks how audio files are read into PCM buffers, and the rules of the format and buffer types
 * themselves. The file tests put a small WAV or something that is no audio into a temporary
 * folder, open it through platform::AudioFile, and compare the decoded planes with the integers
 * written or expect AudioFileError. The last test needs no file: it builds formats and buffers
 * directly and checks which requests give nothing, a null plane or an exception.
 */
#include "platform/audio/AudioFile.hpp"
#include "platform/audio/PcmBuffer.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cstdio>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <vector>

namespace {

namespace fs = std::filesystem;

// 16-bit PCM WAV with interleaved frames.
void writeWav16(const fs::path& path, uint32_t rate, uint16_t channels, const std::vector<int16_t>& samples) {
    std::vector<uint8_t> b;
    // WAV numbers are little-endian, so the lowest byte goes first whatever the host's byte order:
    // 22050 (0x5622) becomes 22 56 00 00.
    auto u32 = [&](uint32_t v) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(v >> (8 * i)));
    };
    auto u16 = [&](uint16_t v) {
        b.push_back(uint8_t(v));
        b.push_back(uint8_t(v >> 8));
    };
    // Byte by byte: GCC 12 takes a range insert here for an overflow at -O1.
    auto tag = [&](const char* t) {
        for (int i = 0; i < 4; ++i) b.push_back(uint8_t(t[i]));
    };
    // Counts samples over all channels, two bytes each: 10 stereo frames are 20 samples, so 40
    // bytes.
    const uint32_t dataSize = uint32_t(samples.size() * 2);
    tag("RIFF");
    // The RIFF size leaves out its own tag and size field. What remains before the samples is 4
    // (WAVE) + 24 (fmt chunk) + 8 (data header) = 36, so 40 data bytes give 76.
    u32(36 + dataSize);
    tag("WAVE");
    tag("fmt ");
    u32(16);
    u16(1);
    u16(channels);
    u32(rate);
    u32(rate * channels * 2);
    u16(uint16_t(channels * 2));
    u16(16);
    tag("data");
    u32(dataSize);
    for (int16_t s : samples) u16(uint16_t(s));
    // The temporary stream is closed at the end of this statement, so the file is complete before
    // a test opens it.
    std::ofstream(path, std::ios::binary).write(reinterpret_cast<const char*>(b.data()), std::streamsize(b.size()));
}

class PlatformAudioFile : public ::testing::Test {
protected:
    harness::TempFolder folder{"platform-audio-file"};
    // Initialised from folder, so it must stay declared after it.
    const fs::path dir = folder.path();
};

TEST_F(PlatformAudioFile, ReadsConsecutiveFramesIntoFloatPlanes) {
    std::vector<int16_t> samples;
    for (int i = 0; i < 10; ++i) {
        // Left rises and right falls at different rates, so swapped channels or a lost sign would
        // show.
        samples.push_back(int16_t(i * 1000));
        samples.push_back(int16_t(-i * 100));
    }
    writeWav16(dir / "s.wav", 22050, 2, samples);
    platform::AudioFile file(dir / "s.wav");
    EXPECT_EQ(file.sampleRate(), 22050.0);
    EXPECT_EQ(file.channelCount(), 2u);
    EXPECT_EQ(file.length(), 10);
    EXPECT_FALSE(file.processingFormat().interleaved);
    EXPECT_EQ(file.processingFormat().commonFormat, platform::CommonFormat::pcmFloat32);

    auto buffer = platform::PcmBuffer::make(file.processingFormat(), 4);
    ASSERT_TRUE(buffer);
    std::vector<float> left, right;
    for (;;) {
        file.read(*buffer, 100);  // capped at the capacity
        // Reading at the end of the file gives an empty buffer, not an exception; this is the
        // loop's only way out.
        if (buffer->frameLength() == 0) break;
        EXPECT_LE(buffer->frameLength(), 4u);
        for (uint32_t i = 0; i < buffer->frameLength(); ++i) {
            left.push_back(buffer->floatChannelData(0)[i]);
            right.push_back(buffer->floatChannelData(1)[i]);
        }
    }
    ASSERT_EQ(left.size(), 10u);
    EXPECT_EQ(file.framePosition(), 10);
    for (int i = 0; i < 10; ++i) {
        // Full scale for 16 bits is 32768, so 1000 reads back as about 0.0305.
        EXPECT_FLOAT_EQ(left[i], i * 1000 / 32768.0f);
        EXPECT_FLOAT_EQ(right[i], -i * 100 / 32768.0f);
    }
}

TEST_F(PlatformAudioFile, RejectsWhatIsNotAudio) {
    std::ofstream(dir / "x.wav") << "this is not audio at all, just some text";
    EXPECT_THROW(platform::AudioFile(dir / "x.wav"), platform::AudioFileError);
    EXPECT_THROW(platform::AudioFile(dir / "missing.wav"), platform::AudioFileError);
    // A named pipe fails at once instead of waiting for a writer; a folder and a device fail too.
    ASSERT_EQ(::mkfifo((dir / "pipe.wav").c_str(), 0600), 0);
    fs::create_directory(dir / "folder.wav");
    fs::create_symlink("/dev/zero", dir / "zero.wav");
    for (const char* name : {"pipe.wav", "folder.wav", "zero.wav"})
        EXPECT_THROW(platform::AudioFile(dir / name), platform::AudioFileError) << name;
}

TEST_F(PlatformAudioFile, RefusesABufferOfAnotherFormat) {
    writeWav16(dir / "m.wav", 16000, 1, {1, 2, 3});
    platform::AudioFile file(dir / "m.wav");
    // Mono like the file but at another rate. Its 16 frames are room enough for the 3 requested,
    // so only the format can cause the exception.
    auto wrong = platform::PcmBuffer::make(*platform::AudioFormat::monoFloat32(8000), 16);
    EXPECT_THROW(file.read(*wrong, 3), platform::AudioFileError);
}

TEST(PlatformPcmBuffer, ValidatesFormatAndLength) {
    EXPECT_FALSE(platform::AudioFormat::monoFloat32(0));
    EXPECT_FALSE(platform::AudioFormat::make(platform::CommonFormat::pcmInt16, 16000, 0, false));
    // Filled in directly, without AudioFormat::make, so that PcmBuffer::make has to refuse it by
    // itself.
    platform::AudioFormat other{platform::CommonFormat::otherFormat, 16000, 1, false};
    EXPECT_FALSE(platform::PcmBuffer::make(other, 10));

    auto stereo = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, 48000, 2, false);
    auto buffer = platform::PcmBuffer::make(*stereo, 8);
    ASSERT_TRUE(buffer);
    EXPECT_NE(buffer->floatChannelData(1), nullptr);
    // Channels count from 0, so 2 is one past the end; that and the wrong sample type both give
    // null.
    EXPECT_EQ(buffer->floatChannelData(2), nullptr);
    EXPECT_EQ(buffer->int16ChannelData(0), nullptr);
    EXPECT_THROW(buffer->setFrameLength(9), std::out_of_range);

    auto interleaved = platform::AudioFormat::make(platform::CommonFormat::pcmFloat32, 48000, 2, true);
    auto ib = platform::PcmBuffer::make(*interleaved, 8);
    EXPECT_EQ(ib->planeCount(), 1u);
    EXPECT_EQ(ib->floatChannelData(0), nullptr);  // per-channel planes exist only without interleaving
}

}  // namespace
