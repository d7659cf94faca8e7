#pragma once
// The one reader of the environment variables that tune the multilingual recogniser. Three
// lifetimes: the voice-gate settings are read once per process, on first use (resettable for
// tests); the switches are looked up afresh at every chunk or frame; compute units at every load.
// Numbers parse only as whole values: leading blanks or trailing characters make them absent.
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace vocalith {

struct MultilingualEnvironment {
    static constexpr const char* vadRmsThresholdVariable = "VOCALITH_VAD_RMS_THRESHOLD";
    static constexpr const char* vadHangoverChunksVariable = "VOCALITH_VAD_HANGOVER_CHUNKS";
    static constexpr const char* smartSpeculativeVariable = "VOCALITH_ENABLE_SMART_SPECULATIVE";
    static constexpr const char* disableTripleStageVariable = "VOCALITH_DISABLE_TRIPLE_STAGE";
    static constexpr const char* disableTokenPreallocVariable = "VOCALITH_DISABLE_TOKEN_PREALLOC";
    static constexpr const char* rescueRmsThresholdVariable = "VOCALITH_RESCUE_RMS_THRESHOLD";
    static constexpr const char* disableBlankRescueVariable = "VOCALITH_DISABLE_BLANK_RESCUE";

    // The variable's value now, or none when it is unset.
    static std::optional<std::string> value(const char* name);

    // A decimal (or hexadecimal, "inf", "nan") floating-point number with an optional sign and
    // nothing else.
    static std::optional<float> parseFloat(std::string_view text);
    // A base-10 integer with an optional sign and nothing else, within int64.
    static std::optional<int64_t> parseInt(std::string_view text);

    // Process-wide, read on first use: the gate's threshold (0 = off; used only strictly between 0
    // and 1) and its hangover (2 unless a whole integer of at least 1 is set).
    static float vadRmsThreshold();
    static int64_t vadHangoverChunks();
    // Process-wide, read on first use: the loudness of a speech window for blank-span rescue
    // (0.0025 unless a whole number is set; no range check) and whether rescue may run (unset,
    // "0", "false" or "no" in any case; any other value, the empty one too, turns it off).
    static float rescueRmsThreshold();
    static bool blankRescueEnabled();
    // Forgets the process-wide values, so that the next use reads the environment again.
    static void resetProcessSettings();

    // Whether a value of VOCALITH_ENABLE_SMART_SPECULATIVE turns the speculative road off:
    // "0", "false" or "no" in any letter case; absence and any other value leave it on.
    static bool disablesSmartSpeculative(const std::optional<std::string>& raw);
    // Looked up at every chunk: present with any value, the empty one included.
    static bool tripleStageDisabled();
    // Looked up at every frame: present with any value.
    static bool tokenPreallocDisabled();
};

}  // namespace vocalith
