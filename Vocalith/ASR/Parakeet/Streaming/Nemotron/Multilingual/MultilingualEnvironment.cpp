/*
 * Turns environment variables into typed settings. Four tuning values live in one mutex-guarded
 * struct: the first call of a getter looks up its variable, parses it and stores the result,
 * default included, so later changes to the environment go unseen until a reset. The remaining
 * switches bypass that struct and depend on the value at the time of the call.
 */
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/Multilingual/MultilingualEnvironment.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"

#include <charconv>
#include <cstdlib>
#include <mutex>

namespace vocalith {
namespace {

struct ProcessSettings {
    std::mutex mutex;
    // An empty optional means not read yet. A default is stored like a parsed value, so a rejected
    // text is not parsed again.
    std::optional<float> vadRmsThreshold;
    std::optional<int64_t> vadHangoverChunks;
    std::optional<float> rescueRmsThreshold;
    std::optional<bool> blankRescueEnabled;
};

ProcessSettings& processSettings() {
    // A function-local static is built on first use, and C++ makes that thread-safe, so the mutex
    // exists before any getter locks it.
    static ProcessSettings settings;
    return settings;
}

}  // namespace

std::optional<std::string> MultilingualEnvironment::value(const char* name) {
    const char* raw = std::getenv(name);
    if (!raw) return std::nullopt;
    // Copied at once, since a later change to the environment may invalidate the pointer getenv
    // returned.
    return std::string(raw);
}

std::optional<float> MultilingualEnvironment::parseFloat(std::string_view text) {
    // Whatever the process's locale: a host under a comma-decimal one still reads "0.5".
    return decimalFloat(text);
}

std::optional<int64_t> MultilingualEnvironment::parseInt(std::string_view text) {
    // from_chars accepts a minus sign but no plus, so one plus is stripped here; the check below
    // then refuses "+-5", which would otherwise read as -5.
    const bool plus = !text.empty() && text.front() == '+';
    if (plus) text.remove_prefix(1);
    if (text.empty() || (plus && text.front() == '-')) return std::nullopt;
    int64_t value = 0;
    const auto [end, error] = std::from_chars(text.data(), text.data() + text.size(), value);
    // "12x" stops before the end and a number beyond int64 reports a range error; both count as
    // absent.
    if (error != std::errc() || end != text.data() + text.size()) return std::nullopt;
    return value;
}

float MultilingualEnvironment::vadRmsThreshold() {
    ProcessSettings& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.vadRmsThreshold) {
        // Stays 0 for an unset, unparsable or out-of-range value; NaN fails both comparisons and
        // so ends here too.
        float threshold = 0;
        if (const auto raw = value(vadRmsThresholdVariable))
            if (const auto parsed = parseFloat(*raw); parsed && *parsed > 0 && *parsed < 1) threshold = *parsed;
        s.vadRmsThreshold = threshold;
    }
    return *s.vadRmsThreshold;
}

int64_t MultilingualEnvironment::vadHangoverChunks() {
    ProcessSettings& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.vadHangoverChunks) {
        int64_t chunks = 2;
        if (const auto raw = value(vadHangoverChunksVariable))
            if (const auto parsed = parseInt(*raw); parsed && *parsed >= 1) chunks = *parsed;
        s.vadHangoverChunks = chunks;
    }
    return *s.vadHangoverChunks;
}

float MultilingualEnvironment::rescueRmsThreshold() {
    ProcessSettings& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.rescueRmsThreshold) {
        float threshold = 0.0025f;
        if (const auto raw = value(rescueRmsThresholdVariable))
            if (const auto parsed = parseFloat(*raw)) threshold = *parsed;
        s.rescueRmsThreshold = threshold;
    }
    return *s.rescueRmsThreshold;
}

bool MultilingualEnvironment::blankRescueEnabled() {
    ProcessSettings& s = processSettings();
    std::lock_guard lock(s.mutex);
    if (!s.blankRescueEnabled) {
        const auto raw = value(disableBlankRescueVariable);
        const std::string lowered = raw ? asciiLowercased(*raw) : "";
        // The variable disables, so the sense is inverted: "0", "No" or "FALSE" keep the rescue
        // on, while "1" turns it off.
        s.blankRescueEnabled = !raw || lowered == "0" || lowered == "false" || lowered == "no";
    }
    return *s.blankRescueEnabled;
}

// Getters return copies made under the same lock, so a reset on another thread cannot disturb a
// value already handed out.
void MultilingualEnvironment::resetProcessSettings() {
    ProcessSettings& s = processSettings();
    std::lock_guard lock(s.mutex);
    s.vadRmsThreshold.reset();
    s.vadHangoverChunks.reset();
    s.rescueRmsThreshold.reset();
    s.blankRescueEnabled.reset();
}

bool MultilingualEnvironment::disablesSmartSpeculative(const std::optional<std::string>& raw) {
    if (!raw) return false;
    const std::string lowered = asciiLowercased(*raw);
    return lowered == "0" || lowered == "false" || lowered == "no";
}

bool MultilingualEnvironment::tripleStageDisabled() { return value(disableTripleStageVariable).has_value(); }

bool MultilingualEnvironment::tokenPreallocDisabled() { return value(disableTokenPreallocVariable).has_value(); }

}  // namespace vocalith
