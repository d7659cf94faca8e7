/*
 * Turns the environment and the command line into plain values for the rest of the program.
 * Settings::fromEnvironment reads variables through a lookup passed in, and the result is kept in
 * one static object that setSettings overwrites and settings() returns by reference, without a
 * lock. dispatch maps the arguments to a Mode, with the sidecar as the fallback. ignoredArguments
 * runs the same dispatch to learn how many arguments the mode consumed, so its counts have to
 * follow whatever dispatch accepts.
 */
#include "sidecar/Sources/AudioTapCLI/Settings.hpp"

#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/TextUtils.hpp"
#include "platform/host/Folders.hpp"

#include <algorithm>
#include <cstdlib>
#include <limits>
#include <stdexcept>
#include <type_traits>
#include <utility>

namespace tandu {
namespace {

// A function-local static is built on first use, so it exists even for a caller that runs during
// static initialisation.
Settings& settingsStorage() {
    static Settings value;
    return value;
}

// Only the exact text counts: an unset variable, an empty one or "true" where "1" is expected all
// give false.
bool isFlag(const EnvironmentLookup& environment, const std::string& name, std::string_view on) {
    const auto value = environment(name);
    return value && *value == on;
}

}  // namespace

EnvironmentLookup processEnvironment() {
    return [](const std::string& name) -> std::optional<std::string> {
        // Copied at once, because a later change to the environment may invalidate the pointer.
        const char* value = std::getenv(name.c_str());
        if (value == nullptr) return std::nullopt;
        return std::string(value);
    };
}

// These are the texts asrEngineFromEnvironment accepts, so the two have to change together.
std::string_view rawValue(AsrEngine engine) {
    return engine == AsrEngine::slidingWindow ? "sliding-window" : "nemotron";
}

AsrEngine asrEngineFromEnvironment(const std::optional<std::string>& value, const DiagnosticWriter& warn) {
    if (!value || value->empty() || *value == "nemotron") return AsrEngine::nemotron;
    if (*value == "sliding-window") return AsrEngine::slidingWindow;
    // The writer may be empty, and calling an empty std::function throws.
    if (warn)
        warn("[sidecar] WARN: TANDU_ASR_ENGINE=" + *value +
             " unrecognised (expected nemotron|sliding-window) \u2014 using nemotron");
    return AsrEngine::nemotron;
}

std::optional<std::int64_t> parseBase10Integer(std::string_view text) {
    bool negative = false;
    if (!text.empty() && (text.front() == '+' || text.front() == '-')) {
        negative = text.front() == '-';
        text.remove_prefix(1);
    }
    // Catches a sign with no digits after it as well as empty text.
    if (text.empty()) return std::nullopt;
    // Accumulated as a negative number, whose range holds the 64-bit minimum.
    std::int64_t value = 0;
    // For "-12" the value goes 0, -1, -12; "12" takes the same steps and is negated at the end.
    for (const char c : text) {
        if (c < '0' || c > '9') return std::nullopt;
        // Either step overflowing refuses the text, so a number that is too long is not wrapped or
        // clamped.
        if (__builtin_mul_overflow(value, 10, &value) || __builtin_sub_overflow(value, c - '0', &value))
            return std::nullopt;
    }
    if (negative) return value;
    // Reached by 9223372036854775808 without a minus sign, whose positive value is one above the
    // 64-bit maximum.
    if (value == std::numeric_limits<std::int64_t>::min()) return std::nullopt;
    return -value;
}

std::optional<float> parseFloatArgument(const std::string& text) { return vocalith::decimalFloat(text); }

Settings Settings::fromEnvironment(const EnvironmentLookup& environment,
                                   const std::optional<std::filesystem::path>& applicationSupport,
                                   const DiagnosticWriter& warn) {
    Settings s;
    s.tanduAsrConfig = SlidingWindowAsrConfig::defaults();
    s.tanduAsrEngine = asrEngineFromEnvironment(environment("TANDU_ASR_ENGINE"), warn);
    s.tanduNemotronTier = vocalith::NemotronChunkSize::ms560;
    // On unless the variable is exactly "0", the reverse of the other flags here, which are off
    // unless set to one given text.
    s.tanduItnEnabled = !isFlag(environment, "TANDU_ITN", "0");
    s.tanduAsrUsesNeuralEngine = isFlag(environment, "TANDU_ASR_COMPUTE", "ane");
    s.modelLoadBackoff = ModelLoadBackoff::inApplicationSupport(applicationSupport);
    // Text that is not an integer gives 0, the same as an unset variable.
    if (const auto slow = environment("TANDU_DEV_ASR_SLOW_MS"))
        s.tanduDevAsrSlowMs = parseBase10Integer(*slow).value_or(0);
    s.asrLagSampleInterval = std::chrono::seconds(1);
    s.tanduModelRetry = isFlag(environment, "TANDU_MODEL_RETRY", "1");
    s.modelLoadFailedExitCode = 3;
    return s;
}

std::optional<std::filesystem::path> applicationSupportFolder() {
    auto folder = platform::applicationSupportDirectory();
    // A relative path would depend on the working directory, so it counts as no folder.
    if (folder.empty() || !folder.is_absolute()) return std::nullopt;
    return folder;
}

const Settings& settings() { return settingsStorage(); }

// Assigns in place: references already handed out by settings() stay valid and show the new
// values.
void setSettings(Settings value) { settingsStorage() = std::move(value); }

// Only the second argument is matched against the mode words, and each count test keeps the
// operands within the vector. "--validate" without a file has a count of 2, fails its test and
// falls through to the sidecar.
Mode dispatch(const std::vector<std::string>& args) {
    const size_t count = args.size();
    if (count < 2) return mode::Sidecar{};
    const std::string& word = args[1];
    if (word == "--help" || word == "-h") return mode::Help{};
    if (word == "--check-permissions") return mode::CheckPermissions{};
    if (word == "--aec-selftest") return mode::AecSelfTest{};
    if (count >= 4 && word == "--bleed-gate-analyze") return mode::BleedGateAnalyze{args[2], args[3]};
    if (count >= 5 && word == "--aec-gated") {
        mode::AecGated gated{args[2], args[3], args[4], std::nullopt, std::nullopt};
        // The thresholds are read only as a pair, so one alone is left unread. A threshold that
        // does not parse stays unset without affecting the other.
        if (count >= 7) {
            gated.engageThreshold = parseFloatArgument(args[5]);
            gated.disengageThreshold = parseFloatArgument(args[6]);
        }
        return gated;
    }
    if (count >= 5 && word == "--aec-process") return mode::AecProcess{args[2], args[3], args[4]};
    if (count >= 3 && word == "--nemotron-bench") {
        // The tier defaults to 1120 here, whereas the sidecar's own setting is ms560.
        mode::NemotronBench bench{args[2], count >= 4 ? args[3] : "1120", 1};
        if (count >= 5) bench.instances = parseBase10Integer(args[4]).value_or(1);
        return bench;
    }
    if (count >= 3 && word == "--validate") return mode::Validate{args[2]};
    return mode::Sidecar{};
}

std::vector<std::string> ignoredArguments(const std::vector<std::string>& args) {
    const std::size_t count = args.size();
    // The number of leading arguments in use, counting the program name and the mode word. With
    // one threshold, --aec-gated has a count of 6 and uses 5, so the lone threshold is reported as
    // ignored.
    const std::size_t used = std::visit(
        [count](const auto& chosen) -> std::size_t {
            using Chosen = std::decay_t<decltype(chosen)>;
            // The last branch takes whatever type is left, so a new mode without a branch of its
            // own would be counted as using 3.
            if constexpr (std::is_same_v<Chosen, mode::Sidecar>) return 1;
            else if constexpr (std::is_same_v<Chosen, mode::Help>) return count;
            else if constexpr (std::is_same_v<Chosen, mode::CheckPermissions> || std::is_same_v<Chosen, mode::AecSelfTest>)
                return 2;
            else if constexpr (std::is_same_v<Chosen, mode::BleedGateAnalyze>) return 4;
            else if constexpr (std::is_same_v<Chosen, mode::AecGated>) return count >= 7 ? 7 : 5;
            else if constexpr (std::is_same_v<Chosen, mode::AecProcess>) return 5;
            else if constexpr (std::is_same_v<Chosen, mode::NemotronBench>) return std::min<std::size_t>(count, 5);
            else return 3;  // mode::Validate
        },
        dispatch(args));
    // Also covers an empty vector, where the sidecar's 1 would put the start of the range past the
    // end.
    if (count <= used) return {};
    return {args.begin() + static_cast<std::ptrdiff_t>(used), args.end()};
}

std::optional<std::string> ignoredArgumentsNotice(const std::vector<std::string>& args) {
    const auto ignored = ignoredArguments(args);
    if (ignored.empty()) return std::nullopt;
    std::string line = "[sidecar] Ignored arguments:";
    // Bounded: a command line may be as long as the system allows.
    constexpr std::size_t shownArguments = 8, shownBytes = 256;
    for (std::size_t i = 0; i < std::min(ignored.size(), shownArguments); ++i) {
        // Each argument between double quotes: a quote inside is escaped, or `a" "b` would read as two
        // (a backslash is already shown as \x5C, so \" can only be a quote).
        std::string shown = vocalith::escapedForLog(ignored[i], shownBytes);
        vocalith::replaceAll(shown, "\"", "\\\"");
        line += " \"" + shown + "\"";
    }
    // Ten ignored arguments show the first eight and then "and 2 more".
    if (ignored.size() > shownArguments) line += " and " + std::to_string(ignored.size() - shownArguments) + " more";
    line += " (--help lists the modes and their operands)";
    return line;
}

std::string usageText(std::string_view program) {
    // Each form: what follows the program's name, then what it does.
    static constexpr std::pair<std::string_view, std::string_view> forms[] = {
        {"",
         "The sidecar: reads JSON commands, one a line, on standard input while it is open, and\n"
         "writes JSON events, one a line, on standard output. Its first run downloads the speech\n"
         "models (about 564 MB)."},
        {" --check-permissions", "Reports whether the microphone and system audio may be captured."},
        {" --aec-selftest", "Runs the echo canceller over a synthetic echo and reports how much it removed."},
        {" --bleed-gate-analyze <mic.wav> <system.wav>",
         "Prints statistics of how far the microphone recording follows the system recording."},
        {" --aec-process <mic.wav> <system.wav> <out.wav>", "Writes the echo-cancelled microphone recording."},
        {" --aec-gated <mic.wav> <system.wav> <out.wav> [<engage> <disengage>]",
         "Writes the microphone as the gated echo mode routes it (thresholds 0.22 and 0.15 by\ndefault)."},
        {" --nemotron-bench <audio-file> [<tier: 560, 1120 or 2240> [<instances: 1 or 2>]]",
         "Measures how far the streaming recogniser lags behind real time."},
        {" --validate <audio-file>", "Transcribes a recording with the configured recogniser."},
        {" --help | -h", "Prints this text."},
    };
    std::string text = "Usage:";
    // Where the rest is: the protocol, its errors and the environment the sidecar reads.
    constexpr std::string_view documented =
        "\n\nThe sidecar's commands, events and errors and the environment variables it reads are\n"
        "described in sidecar/PROTOCOL.md.";
    // The sidecar's form has empty operands, so its line is the program name alone.
    for (const auto& [operands, description] : forms) {
        text += "\n  ";
        text += program;
        text += operands;
        // Cuts the description at its newlines to give each line the same indent. On the last
        // piece find returns npos, which min turns into the size, and the step past it ends the
        // loop.
        for (std::size_t start = 0; start < description.size();) {
            const auto end = std::min(description.find('\n', start), description.size());
            text += "\n      ";
            text += description.substr(start, end - start);
            start = end + 1;
        }
    }
    text += documented;
    return text;
}

}  // namespace tandu
