/*
 * Checks that a format's description lists channels, rate, sample type and layout in that order,
 * with a whole rate keeping one decimal (48000.0) and a fractional one only the digits it needs
 * (0.25).
 */
#include "platform/audio/AudioFormat.hpp"

#include <gtest/gtest.h>
#include <string>

namespace {

using platform::AudioFormat;
using platform::CommonFormat;

TEST(AudioFormatDescription, WritesRatesAsShortestDecimals) {
    struct Case {
        AudioFormat format;
        std::string expected;
    };
    const Case cases[] = {
        {{CommonFormat::pcmFloat32, 48000, 1, false}, "1 ch, 48000.0 Hz, Float32, deinterleaved"},
        {{CommonFormat::pcmInt16, 44100.5, 2, true}, "2 ch, 44100.5 Hz, Int16, interleaved"},
        {{CommonFormat::pcmFloat64, 0.25, 3, false}, "3 ch, 0.25 Hz, Float64, deinterleaved"},
        {{CommonFormat::otherFormat, 8000, 1, false}, "1 ch, 8000.0 Hz, other, deinterleaved"},
    };
    for (const auto& c : cases) EXPECT_EQ(c.format.description(), c.expected);
}

}  // namespace
