#pragma once
// The sidecar's process-wide settings, read once from the environment at start, and the
// dispatch of the command line to a mode.
#include "Vocalith/ASR/Parakeet/Streaming/Nemotron/NemotronChunkSize.hpp"
#include "sidecar/Sources/AudioTapCLI/ModelProvisioning.hpp"

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace tandu {

// A variable's value, present even when empty; none when unset.
using EnvironmentLookup = std::function<std::optional<std::string>(const std::string& name)>;
// The process environment.
EnvironmentLookup processEnvironment();

// One line of diagnostics for standard error, without its newline.
using DiagnosticWriter = std::function<void(std::string_view line)>;

enum class AsrEngine { slidingWindow, nemotron };

std::string_view rawValue(AsrEngine engine);

// Absent or empty: nemotron. Unknown text: nemotron after a warning line.
AsrEngine asrEngineFromEnvironment(const std::optional<std::string>& value, const DiagnosticWriter& warn);

// The sliding-window recogniser's settings; the sidecar always uses these values.
struct SlidingWindowAsrConfig {
    double chunkSeconds = 5.0;
    double hypothesisChunkSeconds = 1.0;
    double leftContextSeconds = 2.0;
    double rightContextSeconds = 2.0;
    double minContextForConfirmation = 3.0;
    double confirmationThreshold = 0.8;

    static SlidingWindowAsrConfig defaults() { return {}; }
};

// An optional sign and decimal digits, nothing else, within 64 bits.
std::optional<std::int64_t> parseBase10Integer(std::string_view text);
// A whole argument as a 32-bit float in the C locale; leading white space is refused.
std::optional<float> parseFloatArgument(const std::string& text);

struct Settings {
    SlidingWindowAsrConfig tanduAsrConfig;
    AsrEngine tanduAsrEngine = AsrEngine::nemotron;
    vocalith::NemotronChunkSize tanduNemotronTier = vocalith::NemotronChunkSize::ms560;
    bool tanduItnEnabled = true;
    bool tanduAsrUsesNeuralEngine = false;
    ModelLoadBackoff modelLoadBackoff;
    std::int64_t tanduDevAsrSlowMs = 0;
    std::chrono::seconds asrLagSampleInterval{1};
    // A recogniser that falls this many seconds of audio behind skips its oldest waiting audio, down
    // to the lower figure: the transcript stays within reach of the talk and memory stays flat (a
    // second of both streams waiting holds about a MiB).
    double asrBacklogLimitSeconds = 30;
    double asrBacklogKeepSeconds = 15;
    // At a stop, the audio still waiting is transcribed before the last words for at most this long.
    double asrStopDrainSeconds = 10;
    bool tanduModelRetry = false;
    std::int32_t modelLoadFailedExitCode = 3;

    // `applicationSupport`: the user's Application Support folder, none when there is none.
    static Settings fromEnvironment(const EnvironmentLookup& environment,
                                    const std::optional<std::filesystem::path>& applicationSupport,
                                    const DiagnosticWriter& warn);
};

// The user's Application Support folder; none when the platform cannot name an absolute one.
std::optional<std::filesystem::path> applicationSupportFolder();

// Written once by main before any mode runs; read-only afterwards.
const Settings& settings();
void setSettings(Settings value);

namespace mode {
struct Sidecar {
    bool operator==(const Sidecar&) const = default;
};
struct CheckPermissions {
    bool operator==(const CheckPermissions&) const = default;
};
struct AecSelfTest {
    bool operator==(const AecSelfTest&) const = default;
};
struct BleedGateAnalyze {
    std::string micPath, systemPath;
    bool operator==(const BleedGateAnalyze&) const = default;
};
struct AecGated {
    std::string micPath, systemPath, outPath;
    std::optional<float> engageThreshold, disengageThreshold;
    bool operator==(const AecGated&) const = default;
};
struct AecProcess {
    std::string micPath, systemPath, outPath;
    bool operator==(const AecProcess&) const = default;
};
struct NemotronBench {
    std::string filePath, tierArg;
    std::int64_t instances = 1;
    bool operator==(const NemotronBench&) const = default;
};
struct Validate {
    std::string filePath;
    bool operator==(const Validate&) const = default;
};
// What a person types to ask how the program is used.
struct Help {
    bool operator==(const Help&) const = default;
};
}  // namespace mode

using Mode = std::variant<mode::Sidecar, mode::CheckPermissions, mode::AecSelfTest, mode::BleedGateAnalyze,
                          mode::AecGated, mode::AecProcess, mode::NemotronBench, mode::Validate, mode::Help>;

// The mode and its arguments for a command line (program name first). "--help" and "-h" ask for
// the usage; a mode word with too few arguments, any other word or no argument selects the
// sidecar (the parent application may rely on that).
Mode dispatch(const std::vector<std::string>& args);

// The arguments a command line's mode leaves unread (program name first): all of them when a mistyped
// word or a missing operand falls back to the sidecar, and any beyond a mode's operands.
std::vector<std::string> ignoredArguments(const std::vector<std::string>& args);

// The one diagnostic line naming ignored arguments, each quoted and escaped; none when none is ignored.
std::optional<std::string> ignoredArgumentsNotice(const std::vector<std::string>& args);

// The usage that "--help" prints: the sidecar and each diagnostic mode with its operands and what
// it does; lines joined by newlines, without a last one.
std::string usageText(std::string_view program);

}  // namespace tandu
