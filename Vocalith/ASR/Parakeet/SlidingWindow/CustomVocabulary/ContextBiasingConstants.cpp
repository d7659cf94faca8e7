/*
 * Reads tuning values from environment variables and picks a similarity threshold from the
 * vocabulary's size. Three parsers turn a variable's text into an optional value, and each default
 * function adds its own fallback, so a misspelled value acts like an unset one. Nothing is cached:
 * a changed variable shows at the next call.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/CustomVocabulary/ContextBiasingConstants.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <charconv>
#include <cstdlib>
#include <string>
#include <string_view>

namespace vocalith {

std::optional<int64_t> ContextBiasingConstants::envInt(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    std::string_view text(raw);
    // from_chars takes a "-" but no "+"; a sign must be followed by a digit either way.
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    if (digits.empty() || digits.front() < '0' || digits.front() > '9') return std::nullopt;
    // "+5" is parsed as "5" and "-5" as it stands. "+-5" has already failed, since no digit
    // follows its first sign.
    const std::string_view parsed = text.front() == '+' ? digits : text;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(parsed.data(), parsed.data() + parsed.size(), value);
    // The number must use up the text: "12ms" gives nothing, and so does a value beyond 64 bits.
    if (error != std::errc() || end != parsed.data() + parsed.size()) return std::nullopt;
    return value;
}

std::optional<float> ContextBiasingConstants::envFloat(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr || *raw == '\0') return std::nullopt;
    // Whatever the process's locale: a host under a comma-decimal one still reads "1.5".
    return decimalFloat(raw);
}

std::optional<bool> ContextBiasingConstants::envBool(const char* name) {
    const char* raw = std::getenv(name);
    if (raw == nullptr) return std::nullopt;
    // Only case is folded: "TRUE" counts, "true " with a trailing space does not.
    const std::string value = asciiLowercased(raw);
    if (value == "1" || value == "true" || value == "yes" || value == "on") return true;
    if (value == "0" || value == "false" || value == "no" || value == "off") return false;
    return std::nullopt;
}

int64_t ContextBiasingConstants::defaultShortTermCbwTaperPivot() { return envInt("VOCAL_CBW_TAPER_PIVOT").value_or(1); }
float ContextBiasingConstants::defaultShortTermCbwTaperExponent() {
    return envFloat("VOCAL_CBW_TAPER_EXP").value_or(2.0f);
}
float ContextBiasingConstants::defaultSpotterRescueMinSimilarity() {
    return envFloat("VOCAL_SPOTTER_MIN_SIM").value_or(spotterRescueMinSimilarity);
}
float ContextBiasingConstants::defaultSpotterRescueMultiWordMinSimilarity() {
    return envFloat("VOCAL_SPOTTER_MIN_SIM_MULTI").value_or(spotterRescueMultiWordMinSimilarity);
}
bool ContextBiasingConstants::defaultSpotterRescueEnabled() { return envBool("VOCAL_SPOTTER_RESCUE").value_or(true); }

VocabSizeConfig ContextBiasingConstants::rescorerConfig(int64_t forVocabSize) {
    // Both bounds are inclusive: 10 terms give 0.5, 11 and 100 give 0.55, 101 gives 0.6.
    const float similarity = forVocabSize <= largeVocabThreshold        ? 0.5f
                             : forVocabSize <= extraLargeVocabThreshold ? 0.55f
                                                                        : 0.6f;
    return {similarity, 4.5f};
}

}  // namespace vocalith
