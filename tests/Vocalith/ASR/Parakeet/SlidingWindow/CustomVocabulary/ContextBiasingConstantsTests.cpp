/*
 * Checks tuning defaults that environment variables can override, and the rescorer settings chosen
 * by vocabulary size. Each table row sets or clears one variable for the length of an iteration,
 * then `read` picks the accessor for that name and wraps its result in a variant to compare with
 * the expected value. Values that do not parse as a whole are expected to give the same result as
 * an unset variable.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"
#include "tools/harness/TempFolder.hpp"

#include <cmath>
#include <functional>
#include <gtest/gtest.h>
#include <optional>
#include <string>
#include <variant>

namespace {

using harness::ScopedEnvironmentVariable;
using vocalith::ContextBiasingConstants;

using Value = std::variant<int64_t, float, bool>;

struct EnvCase {
    const char* variable;
    std::optional<std::string> value;  // none: unset
    Value expected;
};

// The last return takes any name not listed above it, so a new variable needs its own branch or it
// reads the rescue switch. Two variants are equal only if they hold the same type, so the
// accessor's type is checked along with its value.
Value read(const std::string& variable) {
    if (variable == "VOCAL_CBW_TAPER_PIVOT") return ContextBiasingConstants::defaultShortTermCbwTaperPivot();
    if (variable == "VOCAL_CBW_TAPER_EXP") return ContextBiasingConstants::defaultShortTermCbwTaperExponent();
    if (variable == "VOCAL_SPOTTER_MIN_SIM") return ContextBiasingConstants::defaultSpotterRescueMinSimilarity();
    if (variable == "VOCAL_SPOTTER_MIN_SIM_MULTI")
        return ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity();
    return ContextBiasingConstants::defaultSpotterRescueEnabled();
}

TEST(ContextBiasingConstantsTest, TuningVariablesParseTheWholeUntrimmedValue) {
    // The unset rows show the fallbacks the malformed rows must return to. For the pivot,
    // 9223372036854775807 is the largest int64 and is kept, while one more overflows and gives 1.
    // The exponent also takes hexadecimal floats: 0x1p3 is 1 times 2 to the power 3, so 8. For the
    // switch, an unknown word such as "disabled" leaves it on, as does "off" with a space on
    // either side.
    const EnvCase cases[] = {
        {"VOCAL_SPOTTER_RESCUE", std::nullopt, true},
        {"VOCAL_SPOTTER_RESCUE", "OFF", false},
        {"VOCAL_SPOTTER_RESCUE", "No", false},
        {"VOCAL_SPOTTER_RESCUE", "0", false},
        {"VOCAL_SPOTTER_RESCUE", "disabled", true},
        {"VOCAL_SPOTTER_RESCUE", "", true},
        {"VOCAL_SPOTTER_RESCUE", " off", true},
        {"VOCAL_SPOTTER_RESCUE", "off ", true},
        {"VOCAL_CBW_TAPER_PIVOT", std::nullopt, int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "2.0", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", " 2", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "2 ", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "+", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "+-2", int64_t{1}},
        {"VOCAL_CBW_TAPER_PIVOT", "+2", int64_t{2}},
        {"VOCAL_CBW_TAPER_PIVOT", "-1", int64_t{-1}},
        {"VOCAL_CBW_TAPER_PIVOT", "9223372036854775807", int64_t{9223372036854775807}},
        {"VOCAL_CBW_TAPER_PIVOT", "9223372036854775808", int64_t{1}},
        {"VOCAL_CBW_TAPER_EXP", std::nullopt, 2.0f},
        {"VOCAL_CBW_TAPER_EXP", "1.5", 1.5f},
        {"VOCAL_CBW_TAPER_EXP", "1,5", 2.0f},
        {"VOCAL_CBW_TAPER_EXP", " 1.5", 2.0f},
        {"VOCAL_CBW_TAPER_EXP", "1.5 ", 2.0f},
        {"VOCAL_CBW_TAPER_EXP", "", 2.0f},
        {"VOCAL_CBW_TAPER_EXP", "+3e-1", 0.3f},
        {"VOCAL_CBW_TAPER_EXP", "0x1p3", 8.0f},
        {"VOCAL_SPOTTER_MIN_SIM", std::nullopt, 0.3f},
        {"VOCAL_SPOTTER_MIN_SIM", "0.25", 0.25f},
        {"VOCAL_SPOTTER_MIN_SIM", "INF", INFINITY},
        {"VOCAL_SPOTTER_MIN_SIM_MULTI", std::nullopt, 0.5f},
        {"VOCAL_SPOTTER_MIN_SIM_MULTI", "0.5", 0.5f},
        {"VOCAL_SPOTTER_MIN_SIM_MULTI", "0.5x", 0.5f},
    };
    for (const auto& c : cases) {
        // A null pointer stands for unset, which differs from the empty string that some rows
        // pass.
        ScopedEnvironmentVariable env(c.variable, c.value ? c.value->c_str() : nullptr);
        EXPECT_EQ(read(c.variable), c.expected) << c.variable << "=" << c.value.value_or("(unset)");
    }
}

// Kept out of the table because NaN is unequal to itself, so an equality check would fail even on
// the right result.
TEST(ContextBiasingConstantsTest, NotANumberParses) {
    ScopedEnvironmentVariable env("VOCAL_CBW_TAPER_EXP", "nan");
    EXPECT_TRUE(std::isnan(ContextBiasingConstants::defaultShortTermCbwTaperExponent()));
}

TEST(ContextBiasingConstantsTest, VariablesAreReadAtEveryRead) {
    ScopedEnvironmentVariable env("VOCAL_CBW_TAPER_PIVOT", "3");
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), 3);
    // Set while the first guard is still alive: an accessor that kept its first result would still
    // answer 3.
    ScopedEnvironmentVariable changed("VOCAL_CBW_TAPER_PIVOT", "4");
    EXPECT_EQ(ContextBiasingConstants::defaultShortTermCbwTaperPivot(), 4);
}

TEST(ContextBiasingConstantsTest, RescorerConfigByVocabularySize) {
    // The sizes sit on both sides of each step: 10 and 11, then 100 and 101. The similarity rises
    // with size while `cbw` stays at 4.5.
    const struct {
        int64_t size;
        float similarity;
    } cases[] = {{0, 0.5f}, {10, 0.5f}, {11, 0.55f}, {100, 0.55f}, {101, 0.6f}};
    for (const auto& c : cases) {
        const auto config = ContextBiasingConstants::rescorerConfig(c.size);
        EXPECT_EQ(config.minSimilarity, c.similarity) << c.size;
        EXPECT_EQ(config.cbw, 4.5f) << c.size;
    }
}

}  // namespace
