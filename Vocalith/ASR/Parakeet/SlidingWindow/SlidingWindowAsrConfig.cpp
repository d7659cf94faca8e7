/*
 * Turns window durations given in seconds into sample counts at 16 kHz, checks that the engine can
 * accept them, and derives the engine's configuration. The presets and the applying overloads only
 * produce values and check nothing, so a bad duration surfaces when validate() runs. validate()
 * relies on windowSamples(), whose arithmetic saturates, so even absurd durations reach the size
 * check as large counts and not as wrapped ones. The error texts for callers are composed here
 * too.
 */
#include "Vocalith/ASR/Parakeet/SlidingWindow/SlidingWindowAsrConfig.hpp"

#include "Vocalith/Shared/ASRConstants.hpp"
#include "Vocalith/Shared/DecimalText.hpp"
#include "Vocalith/Shared/Download/DomainError.hpp"

#include <algorithm>
#include <cmath>
#include <limits>

namespace vocalith {

namespace {

constexpr double kSampleRate = 16000.0;

// Seconds as whole samples, truncated toward zero; NaN gives 0 and values beyond the integer
// range saturate, so no conversion is undefined.
int64_t samplesOf(double seconds) {
    // For example, 2.0 s gives 32000 samples, and 0.00005 s gives 0.8, which truncates to 0. The
    // limits of 9.2e18 lie just inside the int64_t range (about 9.223e18), because casting a
    // double outside that range is undefined.
    const double samples = std::trunc(seconds * kSampleRate);
    if (std::isnan(samples)) return 0;
    if (samples >= 9.2e18) return std::numeric_limits<int64_t>::max();
    if (samples <= -9.2e18) return std::numeric_limits<int64_t>::min();
    return static_cast<int64_t>(samples);
}

int64_t saturatingAdd(int64_t a, int64_t b) {
    int64_t sum = 0;
    // A sum can overflow only when both operands have the same sign, so the sign of b alone tells
    // which end was passed.
    if (__builtin_add_overflow(a, b, &sum))
        return b > 0 ? std::numeric_limits<int64_t>::max() : std::numeric_limits<int64_t>::min();
    return sum;
}

}  // namespace

std::string_view audioSourceName(AudioSource source) { return source == AudioSource::system ? "system" : "microphone"; }

SlidingWindowAsrConfig::SlidingWindowAsrConfig(double chunkSeconds, double hypothesisChunkSeconds,
                                               double leftContextSeconds, double rightContextSeconds,
                                               double minContextForConfirmation, double confirmationThreshold,
                                               std::optional<TdtConfig> tdtConfig, std::optional<Language> language)
    : chunkSeconds(chunkSeconds),
      hypothesisChunkSeconds(hypothesisChunkSeconds),
      leftContextSeconds(leftContextSeconds),
      rightContextSeconds(rightContextSeconds),
      minContextForConfirmation(minContextForConfirmation),
      confirmationThreshold(confirmationThreshold),
      tdtConfig(std::move(tdtConfig)),
      language(language) {}

// Both parameters are doubles, in the reverse order of custom(), so swapped arguments compile
// without complaint.
SlidingWindowAsrConfig::SlidingWindowAsrConfig(double confirmationThreshold, double chunkDuration)
    : SlidingWindowAsrConfig(custom(chunkDuration, confirmationThreshold)) {}

// The window layout stays at the default 2 + 11 + 2 s. The lower threshold lets a window of
// confidence 0.82 qualify, which the default of 0.85 would not.
SlidingWindowAsrConfig SlidingWindowAsrConfig::streaming() {
    SlidingWindowAsrConfig config;
    config.hypothesisChunkSeconds = 1.0;
    config.confirmationThreshold = 0.8;
    return config;
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::custom(double chunkDuration, double confirmationThreshold) {
    // A duration of 1.5 s gives 0.75 and one of 11 s gives 1.0. NaN needs its own test because
    // std::min(half, 1.0) would return its first argument, NaN, as comparisons with NaN are false.
    const double half = chunkDuration * 0.5;
    // The minimum ignores a NaN operand.
    const double hypothesis = std::isnan(half) ? 1.0 : std::min(half, 1.0);
    return SlidingWindowAsrConfig(chunkDuration, hypothesis, 2.0, 2.0, 10.0, confirmationThreshold, std::nullopt,
                                  std::nullopt);
}

SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(TdtConfig newTdtConfig) const {
    SlidingWindowAsrConfig copy = *this;
    copy.tdtConfig = std::move(newTdtConfig);
    return copy;
}

// Passing an empty optional clears the language. The original is left unchanged, as in the other
// overload.
SlidingWindowAsrConfig SlidingWindowAsrConfig::applying(std::optional<Language> newLanguage) const {
    SlidingWindowAsrConfig copy = *this;
    copy.language = newLanguage;
    return copy;
}

// The defaults give 32000 + 176000 + 32000 = 240000 samples. Each part is truncated separately, so
// the total can be slightly below the truncated sum of the seconds.
int64_t SlidingWindowAsrConfig::windowSamples() const {
    return saturatingAdd(saturatingAdd(samplesOf(leftContextSeconds), samplesOf(chunkSeconds)),
                         samplesOf(rightContextSeconds));
}

// Only the TDT settings come from this object. The window durations are not passed on, since the
// caller cuts the windows itself.
ASRConfig SlidingWindowAsrConfig::asrConfig() const {
    ASRConfig config;
    config.sampleRate = 16000;
    config.tdtConfig = tdtConfig.value_or(TdtConfig{});
    config.encoderHiddenSize = 1024;
    config.parallelChunkConcurrency = 4;
    config.streamingEnabled = true;
    config.streamingThreshold = 480000;
    config.melChunkContextOverride = std::nullopt;
    config.dualDecodeArbitration = false;
    config.seamGapRepair = true;
    config.seamGapRepairMinGapSeconds = 0.5;
    config.seamTimingRealignment = true;
    return config;
}

void SlidingWindowAsrConfig::validate() const {
    // Every window computation casts these to sample counts: refuse what has no count.
    const std::pair<const char*, double> durations[] = {
        {"leftContextSeconds", leftContextSeconds},
        {"chunkSeconds", chunkSeconds},
        {"rightContextSeconds", rightContextSeconds},
    };
    // This must come before the size check: samplesOf turns NaN into 0, which would otherwise pass
    // as an empty context. Zero is accepted here, so a window may have no context.
    for (const auto& [name, seconds] : durations) {
        if (!std::isfinite(seconds) || seconds < 0)
            throw SlidingWindowAsrError::invalidConfiguration(std::string(name) + " = " + decimalText(seconds) +
                                                              "s is not a finite, non-negative duration");
    }
    // The defaults sit exactly on the limit and pass, while a 12 s chunk with the same contexts
    // gives 256000 samples and is refused. A huge but finite duration saturates and is refused
    // here as well.
    const int64_t samples = windowSamples();
    if (samples > ASRConstants::maxModelSamples) {
        const double seconds = leftContextSeconds + chunkSeconds + rightContextSeconds;
        throw SlidingWindowAsrError::invalidConfiguration(
            "leftContextSeconds + chunkSeconds + rightContextSeconds = " + decimalText(seconds) + "s (" +
            std::to_string(samples) +
            " samples) exceeds the model's maximum input of 15.0s (240000 samples at 16 kHz)");
    }
    // Catches a chunk of zero and one such as 0.00005 s, both of which truncate to 0 samples.
    if (samplesOf(chunkSeconds) < 1)
        throw SlidingWindowAsrError::invalidConfiguration("chunkSeconds = " + decimalText(chunkSeconds) +
                                                          "s is shorter than one sample at 16 kHz");
}

// The result is as long as tokenTimings; tokenIds is not consulted.
std::vector<std::string> SlidingWindowTranscriptionUpdate::tokens() const {
    std::vector<std::string> pieces;
    pieces.reserve(tokenTimings.size());
    for (const TokenTiming& timing : tokenTimings) pieces.push_back(timing.token);
    return pieces;
}

std::string SlidingWindowAsrErrorCases::describe(const Payload& payload) {
    // The cases that wrap another exception append its localized description, so the cause stays
    // visible in the message.
    struct Describe {
        std::string operator()(const StreamAlreadyExists& p) const {
            return "A stream already exists for source: " + std::string(audioSourceName(p.source));
        }
        std::string operator()(const AudioBufferProcessingFailed& p) const {
            return "Audio buffer processing failed: " + localizedDescription(p.error);
        }
        std::string operator()(const AudioConversionFailed& p) const {
            return "Audio conversion failed: " + localizedDescription(p.error);
        }
        std::string operator()(const ModelProcessingFailed& p) const {
            return "Model processing failed: " + localizedDescription(p.error);
        }
        std::string operator()(const InvalidConfiguration& p) const { return "Invalid configuration: " + p.message; }
        std::string operator()(const ModelsNotLoaded&) const { return "ASR models have not been loaded"; }
        std::string operator()(const BufferOverflow&) const { return "Audio buffer overflow occurred"; }
    };
    return std::visit(Describe{}, payload);
}

}  // namespace vocalith
