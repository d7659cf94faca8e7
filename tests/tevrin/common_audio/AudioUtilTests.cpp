/*
 * Checks the conversions between 16-bit integers, floats in ±1 and floats on the 16-bit scale,
 * plus the downmix to mono, against small tables worked out by hand. A test fills an input, passes
 * an output buffer sized beforehand and compares exactly. NaN needs its own check, since it
 * compares unequal to itself. The death tests match the text a failed length check prints.
 */
#include "tevrin/common_audio/AudioUtil.hpp"

#include <cmath>
#include <gtest/gtest.h>
#include <limits>
#include <vector>

namespace {

namespace au = tevrin::audio_util;
constexpr float kNaN = std::numeric_limits<float>::quiet_NaN();

// Scaling is by 32768, so 1.0 lands on 32768 and clamps to 32767, while half a step (0.5 / 32768)
// rounds away from zero to 1 or -1. NaN of either sign becomes 0.
TEST(SampleConversion, FloatToS16Table) {
    const std::vector<float> in{1.0f, -1.0f, 0.5f / 32768, -0.5f / 32768, 1.5f, kNaN, -kNaN, 0.0f};
    std::vector<std::int16_t> out(in.size());
    au::floatToS16Slice(in, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{32767, -32768, 1, -1, 32767, 0, 0, 0}));
}

TEST(SampleConversion, FloatS16ToS16Table) {
    // 0.49999997f is the largest float below one half. Added to 0.5f, the sum ties up to exactly
    // 1.0, so the expected 1 fits adding a half and truncating; strict nearest rounding would give
    // 0.
    const std::vector<float> in{
        2.5f, -2.5f, 40000.0f, -40000.0f, 0.49999997f, kNaN, std::numeric_limits<float>::infinity(), 32766.6f};
    std::vector<std::int16_t> out(in.size());
    au::floatS16ToS16Slice(in, out);
    EXPECT_EQ(out, (std::vector<std::int16_t>{3, -3, 32767, -32768, 1, 0, 32767, 32767}));
}

TEST(SampleConversion, IntegerToFloat) {
    const std::vector<std::int16_t> in{-32768, 16384, 0, 32767};
    std::vector<float> unit(in.size());
    std::vector<float> s16(in.size());
    au::s16ToFloatSlice(in, unit);
    au::s16ToFloatS16Slice(in, s16);
    EXPECT_EQ(unit, (std::vector<float>{-1.0f, 0.5f, 0.0f, 32767.0f / 32768.0f}));
    EXPECT_EQ(s16, (std::vector<float>{-32768.0f, 16384.0f, 0.0f, 32767.0f}));
}

TEST(SampleConversion, FloatScalesClampAndKeepNan) {
    const std::vector<float> in{40000.0f, 32768.0f, -50000.0f, 16384.0f, kNaN};
    std::vector<float> out(in.size());
    au::floatS16ToFloatSlice(in, out);
    EXPECT_EQ(out[0], 1.0f);
    EXPECT_EQ(out[1], 1.0f);
    EXPECT_EQ(out[2], -1.0f);
    EXPECT_EQ(out[3], 0.5f);
    EXPECT_TRUE(std::isnan(out[4]));
    std::vector<float> inPlace = in;
    au::floatS16ToFloatSliceInplace(inPlace);
    // Stops before index 4, where the NaN would fail an equality test.
    for (std::size_t i = 0; i < 4; ++i) EXPECT_EQ(inPlace[i], out[i]);

    const std::vector<float> unit{2.0f, -3.0f, 0.25f, kNaN};
    std::vector<float> scaled(unit.size());
    au::floatToFloatS16Slice(unit, scaled);
    EXPECT_EQ(scaled[0], 32768.0f);
    EXPECT_EQ(scaled[1], -32768.0f);
    EXPECT_EQ(scaled[2], 8192.0f);
    EXPECT_TRUE(std::isnan(scaled[3]));
    std::vector<float> scaledInPlace = unit;
    au::floatToFloatS16SliceInplace(scaledInPlace);
    for (std::size_t i = 0; i < 3; ++i) EXPECT_EQ(scaledInPlace[i], scaled[i]);
}

TEST(SampleConversion, Downmix) {
    std::vector<std::int16_t> mono16(3, 99);
    const std::vector<std::int16_t> frames16{-3, 0, 32767, 32767};
    au::downmixInterleavedToMonoI16(frames16, 2, 2, mono16);
    // -3 + 0 halves to -1, truncating toward zero rather than down to -2. 32767 + 32767 = 65534
    // needs a sum wider than 16 bits. The 99 shows that mono samples past the frame count stay
    // untouched.
    EXPECT_EQ(mono16, (std::vector<std::int16_t>{-1, 32767, 99}));

    std::vector<float> mono(2, 5.0f);
    const std::vector<float> frame{1.0f, 2.0f, 4.0f};
    au::downmixInterleavedToMonoF32(frame, 1, 3, mono);
    EXPECT_EQ(mono[0], 7.0f / 3.0f);
    EXPECT_EQ(mono[1], 5.0f);
}

TEST(SampleConversionDeathTest, LengthChecks) {
    const std::vector<float> two(2);
    std::vector<std::int16_t> three(3);
    EXPECT_DEATH(au::floatToS16Slice(two, three), "slice length mismatch");

    // Apart from the last float call, each downmix below also breaks a later check, so the matched
    // message pins the order as well as the check.
    const std::vector<float> interleaved(4);
    std::vector<float> mono(2);
    std::vector<float> shortMono(1);
    // The checks come in this order: channels, frames, interleaved length, mono length.
    EXPECT_DEATH(au::downmixInterleavedToMonoF32(interleaved, 0, 0, shortMono), "num_channels must be > 0");
    EXPECT_DEATH(au::downmixInterleavedToMonoF32(interleaved, 0, 2, shortMono), "num_frames must be > 0");
    EXPECT_DEATH(au::downmixInterleavedToMonoF32(std::span(interleaved).first(3), 2, 2, shortMono),
                 "interleaved length mismatch");
    EXPECT_DEATH(au::downmixInterleavedToMonoF32(interleaved, 2, 2, shortMono), "mono buffer too short");
    const std::vector<std::int16_t> interleaved16(4);
    std::vector<std::int16_t> shortMono16(1);
    EXPECT_DEATH(au::downmixInterleavedToMonoI16(interleaved16, 2, 2, shortMono16), "mono buffer too short");
}

}  // namespace
