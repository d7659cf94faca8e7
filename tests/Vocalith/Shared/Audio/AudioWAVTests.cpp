/*
 * Checks the bytes that AudioWAV::data produces for mono 16-bit PCM: a 44-byte header followed by
 * the samples. The helpers assemble little-endian fields byte by byte, so the results don't depend
 * on the host's byte order or alignment.
 */
#include "Vocalith/Shared/Audio/AudioWAV.hpp"

#include <cmath>
#include <cstring>
#include <gtest/gtest.h>
#include <limits>

namespace {

uint32_t u32(const std::vector<uint8_t>& b, std::size_t at) {
    return uint32_t(b[at]) | uint32_t(b[at + 1]) << 8 | uint32_t(b[at + 2]) << 16 | uint32_t(b[at + 3]) << 24;
}
uint16_t u16(const std::vector<uint8_t>& b, std::size_t at) { return uint16_t(b[at] | b[at + 1] << 8); }
// Starts just past the header and ignores an odd trailing byte; the cast to int16_t restores the
// sign.
std::vector<int16_t> samples(const std::vector<uint8_t>& b) {
    std::vector<int16_t> s;
    for (std::size_t at = 44; at + 1 < b.size(); at += 2) s.push_back(int16_t(u16(b, at)));
    return s;
}

TEST(AudioWAVData, HeaderOfAnEmptyFile) {
    const auto b = vocalith::AudioWAV::data({}, 24000, false);
    ASSERT_EQ(b.size(), 44u);
    EXPECT_EQ(std::memcmp(b.data(), "RIFF", 4), 0);
    // The RIFF size leaves out its own tag and size field: 44 − 8 = 36.
    EXPECT_EQ(u32(b, 4), 36u);
    EXPECT_EQ(std::memcmp(b.data() + 8, "WAVEfmt ", 8), 0);
    EXPECT_EQ(u32(b, 16), 16u);
    EXPECT_EQ(u16(b, 20), 1u);
    EXPECT_EQ(u16(b, 22), 1u);
    EXPECT_EQ(u32(b, 24), 24000u);
    EXPECT_EQ(u32(b, 28), 48000u);
    EXPECT_EQ(u16(b, 32), 2u);
    EXPECT_EQ(u16(b, 34), 16u);
    EXPECT_EQ(std::memcmp(b.data() + 36, "data", 4), 0);
    EXPECT_EQ(u32(b, 40), 0u);
}

TEST(AudioWAVData, SampleValues) {
    struct Case {
        std::vector<float> in;
        bool normalize;
        std::vector<int16_t> out;
    };
    const float nan = std::numeric_limits<float>::quiet_NaN();
    // Plain samples are clamped to ±1, scaled by 32767 and truncated towards zero: 0.5 gives
    // 16383.5, stored as 16383. Normalizing divides by the peak first: 0.5 / 2.0 × 32767 =
    // 8191.75, stored as 8191. NaN comes out as full scale.
    const Case cases[] = {
        {{0.5f, -2.0f, 1.5f}, false, {16383, -32767, 32767}},
        {{0.5f, -2.0f, 1.5f}, true, {8191, -32767, 24575}},
        {{-1.0f, 1.0f, 0.0f, -0.00001f, nan}, false, {-32767, 32767, 0, 0, 32767}},
        {{0.0f, 0.0f}, true, {0, 0}},  // no peak: nothing to divide by
    };
    for (const auto& c : cases) {
        // The fraction shows that the byte rate is doubled before truncation: 32001.4 becomes
        // 32001, not 2 × 16000.
        const auto b = vocalith::AudioWAV::data(c.in, 16000.7, c.normalize);
        EXPECT_EQ(samples(b), c.out);
        EXPECT_EQ(u32(b, 40), 2 * c.in.size());
        EXPECT_EQ(u32(b, 4), 36 + 2 * c.in.size());
        EXPECT_EQ(u32(b, 24), 16000u);  // rate truncated
        EXPECT_EQ(u32(b, 28), 32001u);  // r × 2 truncated
    }
}

TEST(AudioWAVData, RatesThatDoNotFitAreRejected) {
    const std::vector<float> one{0.1f};
    EXPECT_THROW(vocalith::AudioWAV::data(one, -1, false), std::invalid_argument);
    // The byte rate would be 2^32, one more than its 32-bit field can hold; one hertz less still
    // fits.
    EXPECT_THROW(vocalith::AudioWAV::data(one, 2147483648.0, false), std::invalid_argument);
    EXPECT_THROW(vocalith::AudioWAV::data(one, std::nan(""), false), std::invalid_argument);
    EXPECT_EQ(u32(vocalith::AudioWAV::data(one, 2147483647.0, false), 28), 4294967294u);
}

}  // namespace
