/*
 * Pins the text form of floating-point numbers: the fewest digits that still identify the value,
 * with .0 added to whole numbers.
 */
#include "Vocalith/Shared/FloatText.hpp"

#include <gtest/gtest.h>

namespace {

TEST(FloatText, ShortestFormWithAFraction) {
    EXPECT_EQ(vocalith::formatDouble(48000), "48000.0");
    EXPECT_EQ(vocalith::formatDouble(0.1), "0.1");
    EXPECT_EQ(vocalith::formatDouble(-3), "-3.0");
    EXPECT_EQ(vocalith::formatDouble(1e-5), "1e-05");
    EXPECT_EQ(vocalith::formatFloat(0.1f), "0.1");
    EXPECT_EQ(vocalith::formatFloat(16000.0f), "16000.0");
}

}  // namespace
